#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velkor::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// What a lead byte asks of the bytes after it: how many follow, and the range of the first
// one (narrower than 80..BF where that excludes overlong forms, surrogates and values above
// U+10FFFF). `follow` is 0 for ASCII and -1 for a byte that cannot start a sequence.
struct Lead {
  int follow;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
};

Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {0};
  if (b >= 0xC2 && b <= 0xDF) return {1};
  if (b == 0xE0) return {2, 0xA0};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2};
  if (b == 0xF0) return {3, 0x90};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {3};
  return {-1};
}

// Length of the well-formed sequence that starts at s[i], or 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const Lead lead = lead_of(byte_at(s, i));
  if (lead.follow < 0) return 0;
  const std::size_t length = 1 + static_cast<std::size_t>(lead.follow);
  if (s.size() - i < length) return 0;
  if (length > 1) {
    const std::uint8_t second = byte_at(s, i + 1);
    if (second < lead.lo || second > lead.hi) return 0;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(byte_at(s, i + k))) return 0;
    }
  }
  return length;
}

// Length of the maximal ill-formed subpart at s[i], where no well-formed sequence starts: the
// lead byte and the continuation bytes that could still have completed it; at least 1.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const Lead lead = lead_of(byte_at(s, i));
  if (lead.follow <= 0 || i + 1 >= s.size()) return 1;
  const std::uint8_t second = byte_at(s, i + 1);
  if (second < lead.lo || second > lead.hi) return 1;
  std::size_t n = 2;
  while (n <= static_cast<std::size_t>(lead.follow) && i + n < s.size() &&
         is_continuation(byte_at(s, i + n))) {
    ++n;
  }
  return n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte_at(s, i) & lead_bits[length];
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte_at(s, i + k) & 0x3F);
  return c;
}

// Length of the white-space character at s[i], or 0 when there is none.
std::size_t space_length(std::string_view s, std::size_t i) {
  const std::size_t length = sequence_length(s, i);
  return length != 0 && is_unicode_space(decode(s, i, length)) ? length : 0;
}

// Where the run of well-formed characters that starts at s[i] ends: s.size(), or the first
// byte that starts no well-formed sequence. ASCII, most of what passes here, is stepped over
// eight bytes at a time.
std::size_t end_of_well_formed(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (i < s.size()) {
    std::uint64_t word = 0;
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(s, i);
    if (length == 0) return i;
    i += length;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return end_of_well_formed(bytes, 0) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t end = end_of_well_formed(bytes, i);
    out.append(bytes.substr(i, end - i));
    if (end == bytes.size()) break;
    out.append(kReplacement);
    i = end + ill_formed_length(bytes, end);
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Only a well-formed character that starts at most three bytes back can straddle the cut;
  // stray continuation bytes are characters of their own and may be cut between.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && is_continuation(byte_at(text, start))) --start;
  const std::size_t length = sequence_length(text, start);
  if (start < max_bytes && length != 0 && start + length > max_bytes) max_bytes = start;
  return text.substr(0, max_bytes);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += std::max<std::size_t>(sequence_length(text, pos), 1);
  }
  return text.substr(0, pos);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    pos += std::max<std::size_t>(sequence_length(text, pos), 1);
  }
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = space_length(text, pos);
    if (length == 0) break;
    pos += length;
  }
  return text.substr(pos);
}

std::vector<std::string_view> split_unicode_space(std::string_view text, std::size_t max_items) {
  std::vector<std::string_view> items;
  std::size_t pos = 0;
  while (pos < text.size() && items.size() < max_items) {
    if (const std::size_t space = space_length(text, pos)) {
      pos += space;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && space_length(text, pos) == 0) {
      const std::size_t length = sequence_length(text, pos);
      pos += length == 0 ? 1 : length;
    }
    items.push_back(text.substr(start, pos - start));
  }
  return items;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  // Step back one character at a time. UTF-8 resynchronises at every lead byte, so the last
  // character found this way is the one a forward walk would find.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(byte_at(text, start))) --start;
    const std::size_t length = space_length(text, start);
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

namespace {

// The bidirectional formatting characters: U+061C, U+200E, U+200F, U+202A to U+202E and U+2066
// to U+2069, as the well-formed sequence of `length` bytes at s[i].
bool is_bidi_format(std::string_view s, std::size_t i, std::size_t length) {
  const std::uint8_t b0 = byte_at(s, i);
  if (length == 2) return b0 == 0xD8 && byte_at(s, i + 1) == 0x9C;
  if (length != 3 || b0 != 0xE2) return false;
  const std::uint8_t b1 = byte_at(s, i + 1);
  const std::uint8_t b2 = byte_at(s, i + 2);
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE);
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
}

// The code point of the well-formed sequence of `length` bytes at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t length) {
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte_at(s, i) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte_at(s, i + k) & 0x3F);
  return c;
}

// Whether the eight bytes of `word` are all printable ASCII (20..7E), none of them `"` or `\`
// when `quoting`: bytes append_escaped keeps as they are.
bool is_plain_ascii_word(std::uint64_t word, bool quoting) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  // When every byte of x is under 80, (x - n * kOnes) & ~x has a high bit set exactly when some
  // byte of x is below n; a byte equal to c is a byte of x ^ c * kOnes below 1. A byte of 80 or
  // more sets its high bit in `word` itself, whatever the other terms then hold.
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - n * kOnes) & ~x; };
  std::uint64_t bad = word | below(word, 0x20) | below(word ^ (0x7F * kOnes), 1);
  if (quoting) bad |= below(word ^ ('"' * kOnes), 1) | below(word ^ ('\\' * kOnes), 1);
  return (bad & kHighBits) == 0;
}

// The one walk behind append_control_escaped and quote_escaped; `quoting` also escapes `"` and
// `\`. Runs of characters kept as they are are copied whole; printable ASCII, most of what
// passes here, is stepped over eight bytes at a time.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  constexpr std::string_view kHex = "0123456789abcdef";
  auto escape_code = [&](char32_t code) {
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && (code >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    out += '}';
  };
  std::size_t kept = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (is_plain_ascii_word(word, quoting)) {
        i += sizeof word;
        continue;
      }
    }
    const std::uint8_t b = byte_at(text, i);
    if (b >= 0x20 && b < 0x7F && !(quoting && (b == '"' || b == '\\'))) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text, i);
    if (length > 1 && !(length == 2 && b == 0xC2 && byte_at(text, i + 1) <= 0x9F) &&
        !is_bidi_format(text, i, length)) {
      i += length;
      continue;
    }
    out.append(text, kept, i - kept);
    if (length == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
    } else {
      if (length > 1) {
        escape_code(code_point(text, i, length));  // C1 controls, bidirectional formatting
      } else if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == 0) {
        out += "\\0";
      } else {
        escape_code(b);
      }
      i += length;
    }
    kept = i;
  }
  out.append(text, kept, text.size() - kept);
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t b = byte_at(text, i);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && byte_at(text, i + 1) >= 0x80 &&
        byte_at(text, i + 1) <= 0x9F) {
      return true;
    }
  }
  return false;
}

std::size_t escaped_non_ascii_length(std::string_view text, std::size_t i) {
  const std::size_t length = sequence_length(text, i);
  if (length == 2 && byte_at(text, i) == 0xC2 && byte_at(text, i + 1) <= 0x9F) return 2;
  return length > 1 && is_bidi_format(text, i, length) ? length : 0;
}

void append_control_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, /*quoting=*/false);
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, /*quoting=*/true);
  out += '"';
  return out;
}

}  // namespace velkor::core
