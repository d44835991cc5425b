// The panel-document store both shells serve from, and the ids read back from panel addresses.
#include "console/src/shell/panel_documents.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "console/src/shell/shell_context.h"

namespace velkor::console {
namespace {

// Adding limit + 1 documents evicts exactly the first. Ids are 64 characters and distinct. A
// 63-character prefix or an empty id finds nothing, a second remove answers false, and ids[1]
// survives as the oldest kept.
TEST(PanelDocuments, KeepsTheNewestDocumentsUnderUnguessableIdsUntilForgotten) {
  PanelDocuments store;
  std::vector<std::string> ids;
  for (int i = 0; i <= static_cast<int>(kPanelDocumentLimit); ++i) {
    auto id = store.add("doc " + std::to_string(i));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 64u);
    ids.push_back(*id);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(store.find(ids.front()), nullptr);  // the oldest went when one more came
  ASSERT_NE(store.find(ids.back()), nullptr);
  EXPECT_EQ(*store.find(ids.back()), "doc " + std::to_string(kPanelDocumentLimit));
  EXPECT_EQ(store.find(ids.back().substr(0, 63)), nullptr);
  EXPECT_EQ(store.find(""), nullptr);

  EXPECT_TRUE(store.remove(ids.back()));
  EXPECT_EQ(store.find(ids.back()), nullptr);
  EXPECT_FALSE(store.remove(ids.back()));
  EXPECT_NE(store.find(ids[1]), nullptr);
}

TEST(PanelDocuments, ReadsTheIdOfAPanelAddressOnly) {
  const std::string path(kPanelDocumentPath);
  // Cases run from a bare path to full origins, with rejected forms: an empty id, an id holding
  // "/" or "?", an unrelated path, and a path prefix without "://".
  const struct {
    std::string address;
    std::optional<std::string_view> id;
  } cases[] = {
      {path + "abc", "abc"},
      {"velkor://app" + path + "abc", "abc"},
      {"http://127.0.0.1:8080" + path + "abc", "abc"},
      {path, std::nullopt},
      {path + "abc/def", std::nullopt},
      {path + "abc?x=1", std::nullopt},
      {"/index.html", std::nullopt},
      {"/other" + path + "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel_document_id(c.address), c.id) << c.address;
  }
}

}  // namespace
}  // namespace velkor::console
