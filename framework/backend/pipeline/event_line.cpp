#include "pipeline/event_line.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace velkor::pipeline {

namespace {

// The text of "raw": the data's own text, or a JSON string holding its cut form.
std::string raw_text(const Json& d) {
  auto text = compact_json(d);
  if (text.size() <= kRawPayloadLimit) return text;
  return compact_json(fmt::format("{}…（载荷截断，原 {} 字节）",
                                  core::utf8_prefix(text, kRawPayloadLimit), text.size()));
}

std::string json_string(std::string_view text) { return compact_json(Json(text)); }

std::string sender_of(const Json& d) {
  if (const auto& author = member(d, "author"); !author.is_null()) {
    auto id = first_string_field(author, {"member_openid", "user_openid", "union_openid", "id"});
    if (!id.empty()) return id;
  }
  return first_string_field(d, {"user_openid", "operator_openid", "member_openid", "union_openid"});
}

std::string sender_name_of(const Json& d) {
  const auto& name = member(member(d, "author"), "username");
  return name.is_string() ? name.get<std::string>() : std::string();
}

std::string summary_of(std::string_view t, const Json& d) {
  if (const auto& content = member(d, "content"); content.is_string()) {
    const auto trimmed = core::trim_unicode_space(content.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(core::first_chars(trimmed, kSummaryChars));
  }
  if (const auto& attachments = member(d, "attachments");
      attachments.is_array() && !attachments.empty()) {
    return fmt::format("[附件 ×{}]", attachments.size());
  }
  if (t == "INTERACTION_CREATE") return fmt::format("互动回调 type={}", integer_of(d, "type"));
  if (t == "MESSAGE_AUDIT_PASS" || t == "MESSAGE_AUDIT_REJECT") {
    const auto& audit_id = member(d, "audit_id");
    return "audit_id=" + (audit_id.is_string() ? audit_id.get<std::string>() : std::string());
  }
  return {};
}

}  // namespace

std::string event_line(const EventLineFacts& facts, const Json& d) {
  // Written member by member, in key order, so the data is serialised once and never copied.
  return fmt::format(
      "EVENT {{\"bot\":{},\"id\":{},\"raw\":{},\"scene\":{},\"sender\":{},\"sender_name\":{},"
      "\"summary\":{},\"t\":{},\"target\":{}}}",
      json_string(facts.bot_id), json_string(facts.id), raw_text(d), json_string(facts.scene),
      json_string(sender_of(d)), json_string(sender_name_of(d)),
      json_string(summary_of(facts.t, d)), json_string(facts.t), json_string(facts.target));
}

}  // namespace velkor::pipeline
