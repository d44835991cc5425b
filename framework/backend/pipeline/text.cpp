/*
 * Decodes UTF-8 one character at a time to trim Unicode white space and to count or cut text by
 * characters rather than bytes. All validation is in decode_at: trim_start and first_chars walk
 * forward with it, and trim also walks backward. A byte that starts no valid sequence decodes as
 * one non-space character.
 */
#include "pipeline/text.h"

#include <cstdint>

namespace velkor::pipeline {

namespace {

struct Decoded {
  char32_t code = 0;
  // A failed decode keeps length 1, so callers that step by length move past an invalid byte one
  // at a time.
  std::size_t length = 1;
  bool valid = false;
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character that starts at text[pos].
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  if (lead < 0x80) return {lead, 1, true};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(c)) return {};
    code = (code << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; e.g. C0 80 decodes to 0, below
  // the minimum of 0x80, and fails.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_at(text, pos);
    if (!d.valid || !is_white_space(d.code)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // Step back one character at a time; a byte that does not end a valid character stops it.
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to reach the lead of the last character;
    // e.g. for "hi" followed by U+3000 (E3 80 80), start moves from the last 80 back to E3.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const auto d = decode_at(text, start);
    // A cut tail such as "\xe3\x80" fails to decode (three bytes are needed, two remain) and stops
    // the trim, so it is kept.
    if (!d.valid || start + d.length != text.size() || !is_white_space(d.code)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Invalid bytes decode with length 1, so each counts as one character.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += decode_at(text, pos).length;
  return text.substr(0, pos);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back from the first byte left out while it continues a character; e.g. "ab字c" (a b E5 AD
  // 97 c) with max 4 moves from 97 to AD to E5, giving "ab".
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace velkor::pipeline
