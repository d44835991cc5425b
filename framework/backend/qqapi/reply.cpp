#include "qqapi/reply.h"

#include <limits>

namespace velkor::qqapi {

std::int64_t reply_int(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return 0;
  const std::string& s = value.get_ref<const std::string&>();
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude)) {
      return 0;
    }
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= kMax ? static_cast<std::int64_t>(magnitude) : 0;
  if (magnitude <= kMax) return -static_cast<std::int64_t>(magnitude);
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : 0;
}

std::string reply_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

const nlohmann::json& reply_at(const nlohmann::json& reply, std::string_view pointer) {
  static const nlohmann::json kNull;
  const nlohmann::json* at = &reply;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    auto end = pointer.find('/');
    std::string key(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (!at->is_object()) return kNull;
    auto it = at->find(key);
    if (it == at->end()) return kNull;
    at = &*it;
  }
  return *at;
}

}  // namespace velkor::qqapi
