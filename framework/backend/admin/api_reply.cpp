/*
 * Builds the admin replies as JSON objects and reads JSON-valued settings; turning a value into
 * text is left to core::json_text.
 */
#include "admin/api_reply.h"

#include <utility>

#include "core/json/json_write.h"
#include "store/settings.h"

namespace velkor::admin {

ApiReply::ApiReply(bool ok, std::string detail)
    : value_(nlohmann::json{{"ok", ok}, {"detail", std::move(detail)}}) {}

// Plain key assignment, so a route can also overwrite ok or detail; returning *this lets calls
// chain.
ApiReply& ApiReply::with(const std::string& key, nlohmann::json value) {
  value_[key] = std::move(value);
  return *this;
}

// The view builders copy the text; the owned ones move it in.
ApiReply reply_ok(std::string_view detail) { return ApiReply(true, std::string(detail)); }
ApiReply reply_fail(std::string_view detail) { return ApiReply(false, std::string(detail)); }
ApiReply reply_ok_owned(std::string detail) { return ApiReply(true, std::move(detail)); }
ApiReply reply_fail_owned(std::string detail) { return ApiReply(false, std::move(detail)); }

std::string write_json(const nlohmann::json& value) { return core::json_text(value); }

std::optional<nlohmann::json> read_config_json(store::Store& store, std::string_view key) {
  const auto text = store::get_setting(store, key);
  if (!text) return std::nullopt;
  // Parsing without exceptions turns bad text, an empty setting included, into a discarded value,
  // which becomes none instead of a throw.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace velkor::admin
