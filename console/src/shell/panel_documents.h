// Apps' settings-panel documents the console pages hand to their shell, kept until the page
// forgets them. Both shells serve them under kPanelDocumentPath (shell_context.h) followed by the
// id this store gives, with kPanelContentSecurityPolicy. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::console {

// How many documents are kept: the oldest goes when a new one would exceed the count (a page
// that never closes its panels cannot hoard memory).
inline constexpr std::size_t kPanelDocumentLimit = 4;

class PanelDocuments {
 public:
  // Keeps `document` and answers its id (64 hex digits, random), or nullopt when no random id
  // could be made.
  std::optional<std::string> add(std::string document);
  // The document kept under `id`, or nullptr.
  std::shared_ptr<const std::string> find(std::string_view id) const;
  // Forgets the document under `id`; false when none was kept.
  bool remove(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> documents_;
};

// The id in a panel document's address: the path kPanelDocumentPath + id, alone or after an
// origin ("velkor://app/__shell/panel/<id>"); nullopt for any other text.
std::optional<std::string_view> panel_document_id(std::string_view address);

}  // namespace velkor::console
