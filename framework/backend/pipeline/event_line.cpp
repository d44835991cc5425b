#include "pipeline/event_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "core/utf8.h"

namespace velkor::pipeline {

namespace {

// Appends `text` as a JSON string, exactly as compact_json writes it.
void append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    out += compact_json(Json(text));
    return;
  }
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

// Appends `value` as compact_json writes it: objects, arrays, texts and integers here, other
// values (floating-point numbers among them) by the JSON library's own writer.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      return append_json_string(out, value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default: {
      nlohmann::detail::serializer<Json> serializer(
          nlohmann::detail::output_adapter<char, std::string>(out), ' ',
          Json::error_handler_t::replace);
      serializer.dump(value, false, false, 0);
    }
  }
}

// The data's own text, or a JSON string holding its cut form.
void append_raw(std::string& out, const Json& d) {
  const auto start = out.size();
  append_compact(out, d);
  const auto length = out.size() - start;
  if (length <= kRawPayloadLimit) return;
  const std::string text = out.substr(start);
  out.resize(start);
  append_json_string(out, fmt::format("{}…（载荷截断，原 {} 字节）",
                                      core::utf8_prefix(text, kRawPayloadLimit), text.size()));
}

// The first member of `value` among `keys` that is a non-empty string.
std::string_view first_text(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (const auto key : keys) {
    const auto& m = member(value, key);
    if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
      return m.get_ref<const std::string&>();
    }
  }
  return {};
}

std::string_view sender_of(const Json& d) {
  if (const auto& author = member(d, "author"); !author.is_null()) {
    const auto id = first_text(author, {"member_openid", "user_openid", "union_openid", "id"});
    if (!id.empty()) return id;
  }
  return first_text(d, {"user_openid", "operator_openid", "member_openid", "union_openid"});
}

std::string_view sender_name_of(const Json& d) {
  const auto& name = member(member(d, "author"), "username");
  return name.is_string() ? std::string_view(name.get_ref<const std::string&>())
                          : std::string_view();
}

void append_summary(std::string& out, std::string_view t, const Json& d) {
  if (const auto& content = member(d, "content"); content.is_string()) {
    const auto trimmed = core::trim_unicode_space(content.get_ref<const std::string&>());
    if (!trimmed.empty()) return append_json_string(out, core::first_chars(trimmed, kSummaryChars));
  }
  if (const auto& attachments = member(d, "attachments");
      attachments.is_array() && !attachments.empty()) {
    return append_json_string(out, fmt::format("[附件 ×{}]", attachments.size()));
  }
  if (t == "INTERACTION_CREATE") {
    return append_json_string(out, fmt::format("互动回调 type={}", integer_of(d, "type")));
  }
  if (t == "MESSAGE_AUDIT_PASS" || t == "MESSAGE_AUDIT_REJECT") {
    const auto& audit_id = member(d, "audit_id");
    return append_json_string(
        out, "audit_id=" + (audit_id.is_string() ? audit_id.get<std::string>() : std::string()));
  }
  append_json_string(out, "");
}

}  // namespace

std::string event_line(const EventLineFacts& facts, const Json& d) {
  // Written member by member, in key order, into one text: the data is serialised once, in
  // place.
  std::string out;
  out.reserve(512);
  out += "EVENT {\"bot\":";
  append_json_string(out, facts.bot_id);
  out += ",\"id\":";
  append_json_string(out, facts.id);
  out += ",\"raw\":";
  append_raw(out, d);
  out += ",\"scene\":";
  append_json_string(out, facts.scene);
  out += ",\"sender\":";
  append_json_string(out, sender_of(d));
  out += ",\"sender_name\":";
  append_json_string(out, sender_name_of(d));
  out += ",\"summary\":";
  append_summary(out, facts.t, d);
  out += ",\"t\":";
  append_json_string(out, facts.t);
  out += ",\"target\":";
  append_json_string(out, facts.target);
  out += '}';
  return out;
}

}  // namespace velkor::pipeline
