/*
 * Keeps panel documents under random ids in a bounded deque behind one mutex, and reads those ids
 * back out of addresses. Ids are compared in constant time. Documents are held as shared pointers,
 * so a caller holding one keeps it after it is evicted or removed.
 */
#include "console/src/shell/panel_documents.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "console/src/shell/random_secret.h"
#include "console/src/shell/shell_context.h"

namespace velkor::console {
namespace {

bool same_id(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; the length check comes first
  // because it needs equal sizes.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> PanelDocuments::add(std::string document) {
  // The id is made before the lock is taken; when no id can be made, nothing is stored or evicted.
  auto id = random_hex_secret();
  if (!id) return std::nullopt;
  auto kept = std::make_shared<const std::string>(std::move(document));
  std::lock_guard lock(mutex_);
  while (documents_.size() >= kPanelDocumentLimit) documents_.pop_front();
  documents_.emplace_back(*id, std::move(kept));
  return id;
}

std::shared_ptr<const std::string> PanelDocuments::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(documents_.begin(), documents_.end(),
                               [&](const auto& entry) { return same_id(entry.first, id); });
  return it == documents_.end() ? nullptr : it->second;
}

bool PanelDocuments::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(documents_.begin(), documents_.end(),
                               [&](const auto& entry) { return same_id(entry.first, id); });
  if (it == documents_.end()) return false;
  documents_.erase(it);
  return true;
}

std::optional<std::string_view> panel_document_id(std::string_view address) {
  const auto at = address.find(kPanelDocumentPath);
  if (at == std::string_view::npos) return std::nullopt;
  const auto origin = address.substr(0, at);
  if (!origin.empty() && origin.find("://") == std::string_view::npos) return std::nullopt;
  const auto id = address.substr(at + kPanelDocumentPath.size());
  if (id.empty() || id.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  // The id is a view into address and lives only as long as that text.
  return id;
}

}  // namespace velkor::console
