// What the admin routes answer with: the reply object of the action routes, the writing of any
// reply value as compact JSON text, and JSON settings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::store {
class Store;
}

namespace velkor::admin {

// {"ok": bool, "detail": text} plus the keys a route adds (and `reason_code` for failed cloud
// account calls). Written like every reply: keys in ascending byte order.
class ApiReply {
 public:
  ApiReply(bool ok, std::string detail);

  // Adds or replaces a route field.
  ApiReply& with(const std::string& key, nlohmann::json value);

  const nlohmann::json& value() const { return value_; }
  nlohmann::json take() && { return std::move(value_); }

 private:
  nlohmann::json value_;
};

ApiReply reply_ok(std::string_view detail);
ApiReply reply_fail(std::string_view detail);
ApiReply reply_ok_owned(std::string detail);
ApiReply reply_fail_owned(std::string detail);

// Compact text: no white space, object keys in ascending byte order at every depth, non-ASCII
// text as UTF-8 (bytes that are not UTF-8 become U+FFFD). Never fails.
std::string write_json(const nlohmann::json& value);

// The setting `key` parsed as JSON; none when it is absent, unreadable or not JSON.
std::optional<nlohmann::json> read_config_json(store::Store& store, std::string_view key);

}  // namespace velkor::admin
