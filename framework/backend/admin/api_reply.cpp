#include "admin/api_reply.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/utf8.h"
#include "store/settings.h"

namespace velkor::admin {

ApiReply::ApiReply(bool ok, std::string detail)
    : value_(nlohmann::json{{"ok", ok}, {"detail", std::move(detail)}}) {}

ApiReply& ApiReply::with(const std::string& key, nlohmann::json value) {
  value_[key] = std::move(value);
  return *this;
}

ApiReply reply_ok(std::string_view detail) { return ApiReply(true, std::string(detail)); }
ApiReply reply_fail(std::string_view detail) { return ApiReply(false, std::string(detail)); }
ApiReply reply_ok_owned(std::string detail) { return ApiReply(true, std::move(detail)); }
ApiReply reply_fail_owned(std::string detail) { return ApiReply(false, std::move(detail)); }

namespace {

using nlohmann::json;

// Text that JSON lets through as it is: no control character, quote or backslash, and UTF-8.
// Eight bytes at a time: a word has a byte below 0x20, a quote, a backslash or a byte of 0x80 or
// more exactly when one of these tests sets that byte's top bit.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kTops = 0x8080808080808080ull;

constexpr std::uint64_t zero_byte_tops(std::uint64_t w) { return (w - kOnes) & ~w & kTops; }

bool is_plain_text(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::uint64_t special = 0;
  std::uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Bytes below 0x20 (for bytes under 0x80; the others are caught by `high`).
    special |= (w - kOnes * 0x20) & ~w & kTops;
    special |= zero_byte_tops(w ^ (kOnes * '"')) | zero_byte_tops(w ^ (kOnes * '\\'));
    high |= w & kTops;
  }
  for (; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == '"' || byte == '\\') return false;
    high |= byte & 0x80;
  }
  if (special != 0) return false;
  return high == 0 || core::is_valid_utf8(text);
}

void write_text(const std::string& text, std::string& out) {
  if (is_plain_text(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// About the written size: exact for plain text, structure and small numbers.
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

// The library's writer, except that plain text is copied straight through: most of a reply's
// bytes are such text (icons above all), which the library escapes byte by byte.
void write_value(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_text(key, out);
        out += ':';
        write_value(member, out);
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
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      write_text(value.get_ref<const std::string&>(), out);
      return;
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string write_json(const nlohmann::json& value) {
  // A reply can be hundreds of KiB: reserve a generous guess once instead of growing in steps.
  std::string out;
  out.reserve(written_size_hint(value));
  write_value(value, out);
  return out;
}

std::optional<nlohmann::json> read_config_json(store::Store& store, std::string_view key) {
  const auto text = store::get_setting(store, key);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace velkor::admin
