/*
 * Lenient readers for values in platform replies. Each gives null, 0 or empty text instead of
 * failing, so reply_at can be chained into reply_int or reply_text on any reply shape.
 */
#include "qqapi/reply.h"

#include "core/decimal.h"
#include "core/json/json_read.h"

namespace velkor::qqapi {

std::int64_t reply_int(const nlohmann::json& value) {
  // An integer JSON number that fits int64 comes first. Otherwise only a string is parsed: "+12"
  // gives 12, while "17e3" or "+" give 0.
  if (const auto number = core::json_int64(value)) return *number;
  if (!value.is_string()) return 0;
  const std::string& s = value.get_ref<const std::string&>();
  return core::parse_signed_decimal(s).value_or(0);
}

std::string reply_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

const nlohmann::json& reply_at(const nlohmann::json& reply, std::string_view pointer) {
  // A static null lets a missing path return a reference that outlives the call.
  static const nlohmann::json kNull;
  const nlohmann::json* at = &reply;
  while (!pointer.empty()) {
    // Each step drops the leading "/" and takes the text up to the next "/" as a key.
    // "/ext_info/ref_idx" looks up ext_info, then ref_idx within it.
    pointer.remove_prefix(1);  // the "/"
    auto end = pointer.find('/');
    std::string key(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    // A non-object at any step, such as an array reply, ends the walk with null.
    if (!at->is_object()) return kNull;
    auto it = at->find(key);
    if (it == at->end()) return kNull;
    at = &*it;
  }
  // An empty pointer returns the reply itself.
  return *at;
}

}  // namespace velkor::qqapi
