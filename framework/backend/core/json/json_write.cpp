#include "core/json/json_write.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace velkor::core {

namespace {

using nlohmann::json;

// The library's own writer, for what is written its way.
void append_by_library(std::string& out, const json& value) {
  nlohmann::detail::serializer<json> serializer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

// Eight bytes at a time: a word has a byte below 0x20, a quote, a backslash or a byte of 0x80 or
// more exactly when one of these tests sets that byte's top bit.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kTops = 0x8080808080808080ull;

constexpr std::uint64_t zero_byte_tops(std::uint64_t w) { return (w - kOnes) & ~w & kTops; }

// No control character, quote or backslash (nor DEL with `for_log`); `*high` tells whether any
// byte is outside ASCII.
bool has_no_escape(std::string_view text, bool for_log, bool* high) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::uint64_t special = 0;
  std::uint64_t tops = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Bytes below 0x20 (for bytes under 0x80; the others are caught by `tops`).
    special |= (w - kOnes * 0x20) & ~w & kTops;
    special |= zero_byte_tops(w ^ (kOnes * '"')) | zero_byte_tops(w ^ (kOnes * '\\'));
    if (for_log) special |= zero_byte_tops(w ^ (kOnes * 0x7F));
    tops |= w & kTops;
  }
  for (; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == '"' || byte == '\\' || (for_log && byte == 0x7F)) special = 1;
    tops |= byte & 0x80;
  }
  *high = tops != 0;
  return special == 0;
}

void append_unicode_escape(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xF],
                         kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

// Appends `text` with the JSON escapes of quotes, backslashes and control characters when
// `json_escapes`, and with DEL, C1 controls and bidirectional formatting characters as \uXXXX
// escapes when `line_escapes` (`text` is then well-formed UTF-8).
void append_escaped(std::string& out, std::string_view text, bool json_escapes, bool line_escapes) {
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Only C2 (C1 controls), D8 (U+061C) and E2 (U+200E...) start a character to escape.
      if (!line_escapes || (c != 0xC2 && c != 0xD8 && c != 0xE2)) continue;
      const std::size_t length = escaped_non_ascii_length(text, i);
      if (length == 0) continue;
      out.append(text.substr(plain, i - plain));
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (length == 2) {
        append_unicode_escape(out, static_cast<char32_t>(((c & 0x1F) << 6) | (b1 & 0x3F)));
      } else {
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        append_unicode_escape(
            out, static_cast<char32_t>(((c & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)));
      }
      i += length - 1;
      plain = i + 1;
      continue;
    }
    if (c == 0x7F) {
      if (!line_escapes) continue;
      out.append(text.substr(plain, i - plain));
      plain = i + 1;
      append_unicode_escape(out, c);
      continue;
    }
    if (!json_escapes || (c >= 0x20 && c != '"' && c != '\\')) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        append_unicode_escape(out, c);
    }
  }
  out.append(text.substr(plain));
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// About the written size: exact for texts without escapes, structure and small numbers.
std::size_t written_size_hint(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        size += key.size() + 4 + written_size_hint(member);
      }
      return size;
    }
    case json::value_t::array: {
      std::size_t size = 2;
      for (const auto& item : value.get_ref<const json::array_t&>()) {
        size += 1 + written_size_hint(item);
      }
      return size;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

void append_string(std::string& out, std::string_view text, bool for_log) {
  bool high = false;
  const bool no_escape = has_no_escape(text, for_log, &high);
  if (high && !is_valid_utf8(text)) {
    if (!for_log) {
      append_by_library(out, json(text));
      return;
    }
    std::string written;
    append_by_library(written, json(text));
    append_escaped(out, written, /*json_escapes=*/false, /*line_escapes=*/true);
    return;
  }
  out += '"';
  if (no_escape && !(for_log && high)) {
    out.append(text);
  } else {
    append_escaped(out, text, /*json_escapes=*/true, for_log);
  }
  out += '"';
}

void append_value(std::string& out, const json& value, bool for_log) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key, for_log);
        out += ':';
        append_value(out, member, for_log);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, item, for_log);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), for_log);
      return;
    case json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    default:
      append_by_library(out, value);  // numbers with a fraction: ASCII only
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_string(out, text, /*for_log=*/false);
}

void append_json(std::string& out, const json& value) { append_value(out, value, false); }

void append_log_json_string(std::string& out, std::string_view text) {
  append_string(out, text, /*for_log=*/true);
}

void append_log_json(std::string& out, const json& value) { append_value(out, value, true); }

std::string json_text(const json& value) {
  std::string out;
  out.reserve(written_size_hint(value));
  append_json(out, value);
  return out;
}

}  // namespace velkor::core
