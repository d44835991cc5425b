/*
 * Tests the settings page lookup, developer icon uploads and the icon signature check against a
 * host built by HostTest. Apps are made on disk and loaded. The tests then compare the host's
 * answers, the files and manifest written and the audit ring with what each step should leave. The
 * signature cases run holds_icon_image alone over fixed byte strings.
 */
#include "host/settings_ui.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/app_entry.h"
#include "host/apps.h"
#include "host/loader.h"
#include "testing/host_test_support.h"

namespace velkor::host {
namespace {

using namespace velkor::test;

class SettingsUiTest : public HostTest {
 protected:
  // Parses manifest.json as it is on disk, so the checks see what upload_dev_app_icon wrote rather
  // than the loaded entry.
  nlohmann::json manifest_on_disk(const fs::path& folder) {
    return nlohmann::json::parse(read_file(folder / "manifest.json"));
  }
};

TEST_F(SettingsUiTest, SettingsPageOfARegisteredApp) {
  // The path keeps the case written in the manifest, "Settings.HTML"; the other two apps declare a
  // missing page and no page.
  const fs::path with_page =
      make_app("paged", "echo", "[]", R"(, "settings_ui": "ui/Settings.HTML")");
  write_file(with_page / "ui" / "Settings.HTML", "<html></html>");
  const fs::path missing_page =
      make_app("missing", "echo", "[]", R"(, "settings_ui": "ui/none.html")");
  const fs::path no_page = make_app("plain");
  for (const auto& dir : {with_page, missing_page, no_page}) ASSERT_TRUE(load_app(*host_, dir));

  EXPECT_EQ(host_->settings_ui_path("paged"), with_page / "ui" / "Settings.HTML");
  // A declared page whose file does not exist gives none, the same as no page at all or an unknown
  // app.
  EXPECT_EQ(host_->settings_ui_path("missing"), std::nullopt);
  EXPECT_EQ(host_->settings_ui_path("plain"), std::nullopt);
  EXPECT_EQ(host_->settings_ui_path("unknown"), std::nullopt);
}

TEST_F(SettingsUiTest, IconUploadWritesTheFileAndBothManifests) {
  const fs::path dir = root_ / "dev" / "demo";
  // zzz_custom is a key the host does not know; it must survive the icon rewrite.
  make_app_folder(dir, "echo", "demo.so", R"({"name": "demo", "zzz_custom": 1})");
  ASSERT_TRUE(load_app(*host_, dir));

  struct Case {
    std::string ext;
    std::size_t size;
    std::string expected;  // the icon path, or the error
  };
  // Cases run in order: "PNG" and "bmp" both write icon.png, then webp of exactly kMaxIconBytes is
  // accepted. The two failures come last, so the manifest ends on ./icon.webp.
  const Case cases[] = {
      {"PNG", 10, "./icon.png"},
      {"bmp", 10, "./icon.png"},
      {"webp", kMaxIconBytes, "./icon.webp"},
      {"png", 0, "图标内容为空"},
      {"png", kMaxIconBytes + 1, "图标超过 512KB 上限"},
  };
  for (const auto& c : cases) {
    auto got = upload_dev_app_icon(*host_, "demo", c.ext, std::string(c.size, 'x'));
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.ext << " " << c.size;
  }
  // The webp file holds all 524288 bytes, so the size limit is inclusive.
  EXPECT_EQ(fs::file_size(dir / "icon.webp"), kMaxIconBytes);
  // The later upload under another extension does not remove icon.png.
  EXPECT_TRUE(fs::exists(dir / "icon.png"));  // left where it is
  const auto on_disk = manifest_on_disk(dir);
  EXPECT_EQ(on_disk["icon"], "./icon.webp");
  EXPECT_EQ(on_disk["zzz_custom"], 1);
  EXPECT_EQ(host_->find_app("demo")->manifest().icon, "./icon.webp");
  // Only the three successful uploads are audited; the refused ones add no entry.
  const auto audit = audit_->snapshot();
  EXPECT_EQ(std::ranges::count_if(audit,
                                  [](const AuditEntry& e) {
                                    return e.action == "app.dev.icon" && e.target == "demo" &&
                                           e.detail == "开发中应用图标已更新（web 上传）";
                                  }),
            3);
}

TEST_F(SettingsUiTest, IconUploadGivesAFolderWithoutManifestTheDefaultOne) {
  fs::create_directories(root_ / "dev" / "fresh");
  // "fresh" has a folder but no manifest, so the upload first creates the default one, whose name
  // and entry are checked below.
  ASSERT_EQ(upload_dev_app_icon(*host_, "fresh", "svg", "<svg/>").value_or(""), "./icon.svg");
  const auto on_disk = manifest_on_disk(root_ / "dev" / "fresh");
  EXPECT_EQ(on_disk["name"], "fresh");
  EXPECT_EQ(on_disk["icon"], "./icon.svg");
  EXPECT_EQ(on_disk["entry"], nlohmann::json::array({"./app.fresh.velkor.so"}));

  // The app name "my.app" comes back as this error text instead of an icon path.
  EXPECT_EQ(upload_dev_app_icon(*host_, "my.app", "png", "x").error(), R"(非法应用名: "my.app")");
}

TEST(HoldsIconImage, TheStartOfTheBytesMustMatchTheType) {
  using namespace std::string_literals;
  // Built with the s suffix so the embedded zero bytes stay in the strings.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF"s;
  const std::string webp = "RIFF\x24\0\0\0WEBPVP8 "s;
  const std::string ico = "\0\0\1\0\1\0"s;
  // A JSON text that starts like none of the signatures. It is refused as svg because its first
  // character is not '<'.
  const std::string key = R"({"key_id":"k1","seed":"c2VlZA=="})";
  struct Case {
    std::string type;
    std::string bytes;
    bool taken;
  };
  const Case cases[] = {
      {"png", png, true},
      {"png", png.substr(0, 7), false},
      {"png", key, false},
      {"png", jpeg, false},
      {"jpg", jpeg, true},
      {"jpeg", jpeg, true},
      {"jpeg", png, false},
      {"gif", "GIF89a\x01\0", true},
      {"gif", "GIF87a", true},
      {"gif", "GIF90a", false},
      {"webp", webp, true},
      {"webp", "RIFF\x24\0\0\0WAVE"s, false},
      {"webp", "RIFF", false},
      {"ico", ico, true},
      {"ico", "\0\0\2\0"s, false},  // a cursor
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", true},
      {"svg", "\xEF\xBB\xBF \n<?xml version=\"1.0\"?><svg/>", true},
      {"svg", key, false},
      {"svg", "<html><body>no image</body></html>", false},
      {"svg", "", false},
      {"bmp", "BM", false},
  };
  // The index is printed so a failing case can be found in the table.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(holds_icon_image(c.type, c.bytes), c.taken)
        << "case " << i << ": " << c.type << " of " << c.bytes.size() << " bytes was "
        << (c.taken ? "refused" : "taken");
  }
}

}  // namespace
}  // namespace velkor::host
