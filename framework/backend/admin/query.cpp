/*
 * Reads parameters from a raw URL query string for the admin routes: finds a named value, parses
 * it as a signed 64-bit integer, percent-decodes it into UTF-8, and clamps an event limit.
 * for_each_param splits on '&' and then on the first '=', handing each matching raw value to a
 * callback that stops the scan by returning true. query_param keeps the first match, and
 * query_param_i64 keeps the first match that parses.
 */
#include "admin/query.h"

#include <limits>

#include "core/hex.h"
#include "core/utf8.h"

namespace velkor::admin {
namespace {

template <class Fn>
void for_each_param(std::string_view query, std::string_view name, Fn&& fn) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    // Pieces with no '=' are skipped, so "a&x=1" still finds x. A piece like "x=" gives an empty
    // value.
    if (piece.empty() || eq == std::string_view::npos) continue;
    // The name is compared undecoded, so "na%6De" never matches "name".
    if (piece.substr(0, eq) == name && fn(piece.substr(eq + 1))) return;
  }
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This rejects the digit when value * 10 - digit would drop below the minimum. Division
    // truncates toward zero, which keeps the test exact for negatives.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" reaches the minimum and has no positive counterpart, so only
  // "-9223372036854775808" is accepted.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::expected<std::string, std::string> require_decoded(std::optional<std::string_view> value,
                                                        std::string_view name) {
  // A missing parameter and a badly encoded one give different messages naming the parameter.
  if (!value) return std::unexpected("缺少 " + std::string(name) + " 参数");
  auto decoded = percent_decode(*value);
  if (!decoded) return std::unexpected(std::string(name) + " 参数编码无效");
  return std::move(*decoded);
}

}  // namespace

std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_param(query, name, [&](std::string_view value) {
    found = value;
    return true;
  });
  return found;
}

std::optional<std::int64_t> query_param_i64(std::string_view query, std::string_view name) {
  std::optional<std::int64_t> found;
  for_each_param(query, name, [&](std::string_view value) {
    found = parse_i64(value);
    return found.has_value();
  });
  return found;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only '%' is special. '+' stays a plus sign and is not turned into a space.
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // For example, "ab%4" has size 4 and its '%' at index 2, and 2 + 2 >= 4 rejects it.
    if (i + 2 >= text.size()) return std::nullopt;  // fewer than two characters follow
    const int high = core::hex_digit_value(text[i + 1]);
    const int low = core::hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Escapes may form arbitrary bytes, so the result is checked as a whole. "%FF" alone is rejected
  // here.
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> require_name_param(std::optional<std::string_view> value) {
  return require_decoded(value, "name");
}

std::expected<std::string, std::string> require_app_key_param(
    std::optional<std::string_view> value) {
  return require_decoded(value, "app_key");
}

std::int64_t recent_events_limit(std::optional<std::int64_t> limit) {
  // No limit gives 30. Zero and negatives become 1, and anything above 200 becomes 200.
  if (!limit) return 30;
  if (*limit < 2) return 1;
  if (*limit > 200) return 200;
  return *limit;
}

}  // namespace velkor::admin
