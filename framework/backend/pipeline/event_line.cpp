/*
 * Builds the one-line "EVENT " record for a gateway dispatch by appending JSON members directly
 * into a single string, in alphabetical key order. event_line writes the facts as JSON strings.
 * append_raw serialises the data in place and swaps it for a cut string when it is too long.
 * sender_of, sender_name_of and append_summary pick texts out of the data by fixed rules. The
 * picking helpers return views into `d`, so they are only used while the line is being built.
 */
#include "pipeline/event_line.h"

#include <fmt/format.h>

#include "core/json/json_write.h"
#include "core/utf8.h"

namespace velkor::pipeline {

namespace {

// The data's own text, or a JSON string holding its cut form.
void append_raw(std::string& out, const Json& d) {
  // The offset lets the serialised data be measured and, if too long, cut back without serialising
  // it a second time.
  const auto start = out.size();
  core::append_log_json(out, d);
  const auto length = out.size() - start;
  // The limit is on bytes of serialised text: a 4096-byte text stays an object, while a 4097-byte
  // text becomes a string.
  if (length <= kRawPayloadLimit) return;
  // Copied before the resize drops the bytes. The cut text is then escaped again as one JSON
  // string, and the size it reports is the full serialised length.
  const std::string text = out.substr(start);
  out.resize(start);
  core::append_log_json_string(
      out, fmt::format("{}…（载荷截断，原 {} 字节）", core::utf8_prefix(text, kRawPayloadLimit),
                       text.size()));
}

// The first member of `value` among `keys` that is a non-empty string.
std::string_view first_text(const Json& value, std::initializer_list<std::string_view> keys) {
  // A non-object, such as a missing author (null) or an author given as a string, yields an empty
  // view.
  if (!value.is_object()) return {};
  for (const auto key : keys) {
    const auto& m = member(value, key);
    // Empty strings are passed over, so a later key can supply the value. For example, author
    // {"id":""} falls through to the top-level keys.
    if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
      return m.get_ref<const std::string&>();
    }
  }
  return {};
}

std::string_view sender_of(const Json& d) {
  // A present author with no usable id falls back to the top level, where the key preference
  // differs: user_openid comes first and operator_openid second.
  if (const auto& author = member(d, "author"); !author.is_null()) {
    const auto id = first_text(author, {"member_openid", "user_openid", "union_openid", "id"});
    if (!id.empty()) return id;
  }
  return first_text(d, {"user_openid", "operator_openid", "member_openid", "union_openid"});
}

std::string_view sender_name_of(const Json& d) {
  // member on null gives null, so a missing author or a non-string username both yield an empty
  // name.
  const auto& name = member(member(d, "author"), "username");
  return name.is_string() ? std::string_view(name.get_ref<const std::string&>())
                          : std::string_view();
}

// The rules are tried in order: trimmed content, attachment count, interaction type, audit id, and
// otherwise an empty string. Non-blank content wins even when attachments exist.
void append_summary(std::string& out, std::string_view t, const Json& d) {
  if (const auto& content = member(d, "content"); content.is_string()) {
    const auto trimmed = core::trim_unicode_space(content.get_ref<const std::string&>());
    if (!trimmed.empty())
      return core::append_log_json_string(out, core::first_chars(trimmed, kSummaryChars));
  }
  if (const auto& attachments = member(d, "attachments");
      attachments.is_array() && !attachments.empty()) {
    return core::append_log_json_string(out, fmt::format("[附件 ×{}]", attachments.size()));
  }
  if (t == "INTERACTION_CREATE") {
    // integer_of accepts only JSON integers, so a string type such as "11" shows as type=0.
    return core::append_log_json_string(out,
                                        fmt::format("互动回调 type={}", integer_of(d, "type")));
  }
  if (t == "MESSAGE_AUDIT_PASS" || t == "MESSAGE_AUDIT_REJECT") {
    const auto& audit_id = member(d, "audit_id");
    return core::append_log_json_string(
        out, "audit_id=" + (audit_id.is_string() ? audit_id.get<std::string>() : std::string()));
  }
  // An empty string is still written, so every line carries all nine keys.
  core::append_log_json_string(out, "");
}

}  // namespace

std::string event_line(const EventLineFacts& facts, const Json& d) {
  // Written member by member, in key order, into one text: the data is serialised once, in
  // place.
  std::string out;
  out.reserve(512);
  // The keys are written by hand in sorted order, the same order the JSON library uses for
  // objects, so the line matches a parsed-and-dumped object.
  out += "EVENT {\"bot\":";
  core::append_log_json_string(out, facts.bot_id);
  out += ",\"id\":";
  core::append_log_json_string(out, facts.id);
  out += ",\"raw\":";
  append_raw(out, d);
  out += ",\"scene\":";
  core::append_log_json_string(out, facts.scene);
  out += ",\"sender\":";
  core::append_log_json_string(out, sender_of(d));
  out += ",\"sender_name\":";
  core::append_log_json_string(out, sender_name_of(d));
  out += ",\"summary\":";
  append_summary(out, facts.t, d);
  out += ",\"t\":";
  core::append_log_json_string(out, facts.t);
  out += ",\"target\":";
  core::append_log_json_string(out, facts.target);
  out += '}';
  return out;
}

}  // namespace velkor::pipeline
