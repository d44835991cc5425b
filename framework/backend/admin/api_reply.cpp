#include "admin/api_reply.h"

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
bool is_plain_text(const std::string& text) {
  // Branch-free over the bytes, so that long texts (icons) are scanned quickly.
  unsigned char special = 0;
  unsigned char high = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    special |= static_cast<unsigned char>((byte < 0x20) | (byte == '"') | (byte == '\\'));
    high |= byte;
  }
  if (special != 0) return false;
  return high < 0x80 || core::is_valid_utf8(text);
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
