/*
 * Walks UTF-8 text one sequence at a time to trim Unicode white space, count scalar values and
 * check well-formedness. sequence_length is the single validator: trim_unicode_space and
 * is_valid_utf8 both step by its result, and decode is only called with a length it returned.
 * Malformed bytes never count as white space, so trimming stops at them. count_scalars skips
 * validation and counts every byte that is not a continuation byte.
 */
#include "host/manifest_text.h"

#include <cstdint>
#include <optional>

namespace velkor::host {
namespace {

// Takes a decoded scalar, so 0x85 and 0xA0 match only as whole characters and never as a raw byte
// inside another sequence.
bool is_space_scalar(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the well-formed UTF-8 sequence starting at `i`, or none.
std::optional<std::size_t> sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  // Callers pass i < s.size(); cont() checks the bounds of every later byte, so a sequence cut off
  // by the end of the text yields none.
  const std::uint8_t b = at(i);
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only encode overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? std::optional<std::size_t>(2) : std::nullopt;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return std::nullopt;
    // Second-byte limits follow UTF-8 well-formedness: E0 needs A0 or more (no overlong form) and
    // ED at most 9F (no surrogates).
    if (b == 0xE0 && at(i + 1) < 0xA0) return std::nullopt;
    if (b == 0xED && at(i + 1) > 0x9F) return std::nullopt;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return std::nullopt;
    // F0 needs 90 or more (no overlong form) and F4 at most 8F (nothing above U+10FFFF).
    if (b == 0xF0 && at(i + 1) < 0x90) return std::nullopt;
    if (b == 0xF4 && at(i + 1) > 0x8F) return std::nullopt;
    return 4;
  }
  return std::nullopt;
}

// len must come from sequence_length, which has already checked the bytes; any length other than
// 1, 2 or 3 is decoded as 4. Example: E4 B8 AD gives (4<<12)|(0x38<<6)|0x2D = U+4E2D.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
  switch (len) {
    case 1:
      return at(i);
    case 2:
      return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3:
      return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default:
      return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
             (at(i + 3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto len = sequence_length(text, begin);
    if (!len || !is_space_scalar(decode(text, begin, *len))) break;
    begin += *len;
  }
  text.remove_prefix(begin);
  // Walk forward remembering where the last non-space character ends.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto len = sequence_length(text, i);
    // An undecodable byte is kept as content: it moves end past itself, so any white space before
    // it is kept too.
    if (!len) {
      ++i;
      end = i;
      continue;
    }
    if (!is_space_scalar(decode(text, i, *len))) end = i + *len;
    i += *len;
  }
  return text.substr(0, end);
}

// Counts lead bytes only: "中b" is 4 bytes with 2 lead bytes, giving 2. On malformed input it
// counts lead bytes, not characters.
std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto len = sequence_length(bytes, i);
    if (!len) return false;
    i += *len;
  }
  return true;
}

}  // namespace velkor::host
