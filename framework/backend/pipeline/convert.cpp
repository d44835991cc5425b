/*
 * Turns the JSON data of one platform dispatch into the AppEvent protobuf that apps receive.
 * convert_event sets id, type and ts, picks the payload member by the kind's type, and hands the
 * data to one fill_* helper. Each helper reads its fields through the tolerant readers (text_of,
 * first_string_field, integer_of, member), so a missing or mistyped member gives a default rather
 * than an error. Senders, attachments and join-request answers go through extract_sender,
 * convert_attachments and convert_review_qa, and kept_elements cuts their lists at fixed counts.
 * event_target later reads, from a finished event, the user, group, channel or guild it concerns.
 */
#include "pipeline/convert.h"

#include <fmt/format.h>

#include "core/log.h"
#include "pipeline/mentions.h"

namespace velkor::pipeline {

namespace {

namespace v2 = ::velkor::app::v2;

// Goes through unsigned types so that the narrowing is defined modulo 2^32: 4294967307 (2^32 + 11)
// gives 11.
std::int32_t low_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Empty when the key is absent, holds an empty text or holds a value that is not a string, as
// first_string_field reads it with a single key.
std::string text_of(const Json& d, std::string_view key) { return first_string_field(d, {key}); }

// Sets a text member only when the data has it: an empty text is the member's default, and
// setting one would allocate for nothing.
template <class Message>
void set_present_text(Message& message, void (Message::*set)(const std::string&), const Json& d,
                      std::string_view key) {
  const auto& value = member(d, key);
  // A missing member and one that is not a string both fail this check; the text is copied only
  // when it is non-empty.
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    (message.*set)(value.get_ref<const std::string&>());
  }
}

// How many elements of the array `items` are converted: all of them up to `limit`; past it the
// rest are left out, with a WARN naming what (`what`) and how many there were.
std::size_t kept_elements(const Json& items, std::size_t limit, std::string_view what) {
  // At or under the limit nothing is logged. With 101 elements and a limit of 100, the WARN
  // carries count 101 and kept 100, and 100 is returned.
  if (items.size() <= limit) return items.size();
  log::warn("velkor_pipeline",
            fmt::format("事件中的{}超过 {} 个，其余的未转换", what, limit),
            {{"count", items.size()}, {"kept", limit}});
  return limit;
}

// True when any element of "mentions" has "is_you" or "bot" equal to JSON true; the text "true"
// does not count, and a mentions that is not an array gives false.
bool mentions_self(const Json& d) {
  const auto& mentions = member(d, "mentions");
  if (!mentions.is_array()) return false;
  for (const auto& m : mentions) {
    if (member(m, "is_you") == true || member(m, "bot") == true) return true;
  }
  return false;
}

// For a group sender, member_openid is preferred over the author's id. at_bot comes from the
// at-message kind alone, or for a plain group message from a mention of the bot itself.
void fill_group_message(v2::GroupMessageEvent& e, const EventKind& kind, const Json& d) {
  e.set_message_id(text_of(d, "id"));
  e.set_group_openid(text_of(d, "group_openid"));
  *e.mutable_sender() = extract_sender(d, {"member_openid", "id"});
  // Mentions of the bot are stripped from group and channel content only; c2c content is passed on
  // unchanged.
  e.set_content(strip_self_mentions(text_of(d, "content"), d));
  *e.mutable_attachments() = convert_attachments(d);
  e.set_at_bot(kind.type == v2::GROUP_AT_MESSAGE_CREATE || mentions_self(d));
}

void fill_c2c_message(v2::C2cMessageEvent& e, const Json& d) {
  e.set_message_id(text_of(d, "id"));
  // A c2c payload has no Sender: only the author's user_openid is kept, or the author's id when
  // that is empty or missing.
  e.set_user_openid(first_string_field(member(d, "author"), {"user_openid", "id"}));
  e.set_content(text_of(d, "content"));
  *e.mutable_attachments() = convert_attachments(d);
}

void fill_channel_message(v2::ChannelMessageEvent& e, const EventKind& kind, const Json& d) {
  e.set_message_id(text_of(d, "id"));
  e.set_guild_id(text_of(d, "guild_id"));
  e.set_channel_id(text_of(d, "channel_id"));
  *e.mutable_sender() = extract_sender(d, {"id", "user_openid"});
  e.set_content(strip_self_mentions(text_of(d, "content"), d));
  *e.mutable_attachments() = convert_attachments(d);
  // Only the direct-message kind sets direct, and event_target then reports the guild instead of
  // the channel.
  e.set_direct(kind.type == v2::DIRECT_MESSAGE_CREATE);
}

void fill_interaction(v2::InteractionEvent& e, const Json& d) {
  e.set_interaction_id(text_of(d, "id"));
  // type is read as a 64-bit integer and stored as its low 32 bits.
  e.set_type(low_32_bits(integer_of(d, "type")));

  const auto scene = text_of(d, "scene");
  auto user = text_of(d, "user_openid");
  auto group = text_of(d, "group_openid");
  auto channel = text_of(d, "channel_id");
  // Exactly one target member is set, in this order. Scene c2c, or a user with no group and no
  // channel, picks the user. Otherwise scene group, or any group, picks the group. Anything else
  // picks the channel, even when channel_id is empty. The scene wins over the fields present:
  // {"scene":"c2c","group_openid":"G"} sets an empty user_openid.
  if (scene == "c2c" || (!user.empty() && group.empty() && channel.empty())) {
    e.set_user_openid(std::move(user));
  } else if (scene == "group" || !group.empty()) {
    e.set_group_openid(std::move(group));
  } else {
    e.set_channel_id(std::move(channel));
  }

  // When "data" or "resolved" is missing, both texts come out empty. The button data is the first
  // non-empty text among button_data, feature_id and button_id.
  const auto& resolved = member(member(d, "data"), "resolved");
  e.set_button_data(first_string_field(resolved, {"button_data", "feature_id", "button_id"}));
  e.set_message_id(first_string_field(resolved, {"message_id"}));
}

void fill_c2c_notice(v2::C2cNoticeEvent& e, const Json& d) {
  // The user comes from user_openid, else from openid, so data with both keeps user_openid.
  e.set_user_openid(first_string_field(d, {"user_openid", "openid"}));
  e.set_scene(text_of(d, "scene"));
}

void fill_group_notice(v2::GroupNoticeEvent& e, const Json& d) {
  e.set_group_openid(text_of(d, "group_openid"));
  // The operator may arrive under either key; the first non-empty one wins.
  e.set_op_member_openid(first_string_field(d, {"op_member_openid", "operator_openid"}));
  e.set_member_openid(text_of(d, "member_openid"));
}

void fill_audit(v2::MessageAuditEvent& e, const Json& d) {
  e.set_audit_id(text_of(d, "audit_id"));
  e.set_message_id(text_of(d, "message_id"));
  // audit_time may arrive as a number or as a text of digits, and both give the same integer;
  // anything else gives 0.
  e.set_audit_time(integer_or_digits_of(d, "audit_time"));
}

void fill_join_request(v2::GroupJoinRequestEvent& e, const Json& d) {
  e.set_group_openid(text_of(d, "group_openid"));
  e.set_join_request_id(text_of(d, "join_request_id"));
  e.set_member_openid(text_of(d, "member_openid"));
  e.set_username(text_of(d, "username"));
  e.set_union_openid(text_of(d, "union_openid"));
  e.set_risk_tips(text_of(d, "risk_tips"));
  e.set_apply_at(integer_or_digits_of(d, "apply_at"));
  e.set_apply_source(text_of(d, "apply_source"));
  e.set_invited_by(text_of(d, "invited_by"));
  // Only JSON true sets bot; the text "true" leaves it false.
  e.set_bot(member(d, "bot") == true);
  const auto& verify = member(d, "verify_info");
  e.set_method(first_string_field(verify, {"method"}));
  e.set_verify_message(first_string_field(verify, {"verify_message"}));
  // The list is converted only when it is an array; otherwise the repeated field stays empty.
  if (const auto& qa = member(verify, "review_qa_list"); qa.is_array()) {
    *e.mutable_review_qa_list() = convert_review_qa(qa);
  }
  // An auto_approved that is not an object, such as true, gives an empty strategy id.
  e.set_strategy_id(first_string_field(member(d, "auto_approved"), {"strategy_id"}));
}

}  // namespace

// Only the first element of roles is looked at, and it must be a text of exactly one byte. So
// ["4","2"] gives owner, while "11", an unmapped "5" or the number 2 fall back to the author's
// "role" text.
v2::Sender extract_sender(const Json& d, std::initializer_list<std::string_view> id_keys) {
  const auto& author = member(d, "author");
  v2::Sender sender;
  sender.set_id(first_string_field(author, id_keys));
  const auto& roles = member(author, "roles");
  std::string role;
  if (roles.is_array() && !roles.empty() && roles[0].is_string() &&
      roles[0].get_ref<const std::string&>().size() == 1) {
    const auto& first = roles[0].get_ref<const std::string&>();
    if (first == "2") role = "admin";
    if (first == "4") role = "owner";
  }
  // The fallback "role" text is itself empty when it is absent.
  sender.set_role(role.empty() ? first_string_field(author, {"role"}) : role);
  sender.set_bot(member(author, "bot") == true);
  return sender;
}

// Absent texts stay unset through set_present_text. Numbers come from integer_of, so a height of
// 1.5 or a size of "100" becomes 0, and height and width keep only their low 32 bits.
google::protobuf::RepeatedPtrField<v2::Attachment> convert_attachments(const Json& d) {
  google::protobuf::RepeatedPtrField<v2::Attachment> out;
  const auto& items = member(d, "attachments");
  if (!items.is_array()) return out;
  const std::size_t kept = kept_elements(items, kMaxAttachments, "附件");
  // The reserve is sized from the kept count, at most kMaxAttachments, never from the raw array
  // size. A huge array therefore causes no large allocation here, and the cast to int cannot
  // overflow.
  out.Reserve(static_cast<int>(kept));
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& item = items[i];
    auto& a = *out.Add();
    set_present_text(a, &v2::Attachment::set_content_type, item, "content_type");
    set_present_text(a, &v2::Attachment::set_filename, item, "filename");
    a.set_height(low_32_bits(integer_of(item, "height")));
    a.set_width(low_32_bits(integer_of(item, "width")));
    a.set_size(integer_of(item, "size"));
    set_present_text(a, &v2::Attachment::set_url, item, "url");
    set_present_text(a, &v2::Attachment::set_voice_wav_url, item, "voice_wav_url");
    set_present_text(a, &v2::Attachment::set_asr_refer_text, item, "asr_refer_text");
  }
  return out;
}

// Takes the list itself, not the data holding it. A value that is not an array gives an empty
// result.
google::protobuf::RepeatedPtrField<v2::ReviewQa> convert_review_qa(const Json& items) {
  google::protobuf::RepeatedPtrField<v2::ReviewQa> out;
  if (!items.is_array()) return out;
  const std::size_t kept = kept_elements(items, kMaxReviewQa, "入群审核问答");
  out.Reserve(static_cast<int>(kept));
  for (std::size_t i = 0; i < kept; ++i) {
    auto& qa = *out.Add();
    set_present_text(qa, &v2::ReviewQa::set_question, items[i], "question");
    set_present_text(qa, &v2::ReviewQa::set_answer, items[i], "answer");
  }
  return out;
}

// A kind that matches no case leaves the payload unset, so the event has only id, type and ts, and
// event_target gives empty for it.
v2::AppEvent convert_event(const EventKind& kind, std::string_view bot_id, std::string_view id,
                           const Json& d, std::int64_t ts) {
  v2::AppEvent event;
  event.set_id(std::string(id));
  event.set_type(kind.type);
  event.set_ts(ts);
  // The bot id is copied once and reused by whichever branch sets the payload.
  const std::string bot(bot_id);
  // Each branch creates its payload through mutable_* before filling it, so the payload is present
  // even when the data supplies no field at all.
  switch (kind.type) {
    case v2::GROUP_AT_MESSAGE_CREATE:
    case v2::GROUP_MESSAGE_CREATE: {
      auto& e = *event.mutable_group_message_event();
      e.set_bot_id(bot);
      fill_group_message(e, kind, d);
      break;
    }
    case v2::C2C_MESSAGE_CREATE: {
      auto& e = *event.mutable_c2c_message_event();
      e.set_bot_id(bot);
      fill_c2c_message(e, d);
      break;
    }
    case v2::CHANNEL_AT_MESSAGE_CREATE:
    case v2::CHANNEL_MESSAGE_CREATE:
    case v2::DIRECT_MESSAGE_CREATE: {
      auto& e = *event.mutable_channel_message_event();
      e.set_bot_id(bot);
      fill_channel_message(e, kind, d);
      break;
    }
    case v2::INTERACTION_CREATE: {
      auto& e = *event.mutable_interaction_event();
      e.set_bot_id(bot);
      fill_interaction(e, d);
      break;
    }
    case v2::FRIEND_ADD:
    case v2::FRIEND_DEL:
    case v2::C2C_MSG_RECEIVE:
    case v2::C2C_MSG_REJECT: {
      auto& e = *event.mutable_c2c_notice_event();
      e.set_bot_id(bot);
      fill_c2c_notice(e, d);
      break;
    }
    case v2::GROUP_ADD_ROBOT:
    case v2::GROUP_DEL_ROBOT:
    case v2::GROUP_MSG_RECEIVE:
    case v2::GROUP_MSG_REJECT:
    case v2::GROUP_MEMBER_ADD:
    case v2::GROUP_MEMBER_REMOVE: {
      auto& e = *event.mutable_group_notice_event();
      e.set_bot_id(bot);
      fill_group_notice(e, d);
      break;
    }
    case v2::MESSAGE_AUDIT_PASS:
    case v2::MESSAGE_AUDIT_REJECT: {
      auto& e = *event.mutable_message_audit_event();
      e.set_bot_id(bot);
      fill_audit(e, d);
      break;
    }
    case v2::GROUP_JOIN_REQUEST: {
      auto& e = *event.mutable_group_join_request_event();
      e.set_bot_id(bot);
      fill_join_request(e, d);
      break;
    }
    default:
      break;
  }
  return event;
}

// Reads only the finished event, not the JSON, so it reports what conversion chose: the direct
// flag for channel messages, and the target member that was set for interactions.
std::string event_target(const v2::AppEvent& event) {
  switch (event.payload_case()) {
    case v2::AppEvent::kGroupMessageEvent:
      return event.group_message_event().group_openid();
    case v2::AppEvent::kC2CMessageEvent:
      return event.c2c_message_event().user_openid();
    case v2::AppEvent::kChannelMessageEvent: {
      const auto& e = event.channel_message_event();
      return e.direct() ? e.guild_id() : e.channel_id();
    }
    case v2::AppEvent::kInteractionEvent: {
      const auto& e = event.interaction_event();
      switch (e.target_case()) {
        case v2::InteractionEvent::kUserOpenid:
          return e.user_openid();
        case v2::InteractionEvent::kGroupOpenid:
          return e.group_openid();
        case v2::InteractionEvent::kChannelId:
          return e.channel_id();
        // An interaction with no target member set falls through to the empty result.
        case v2::InteractionEvent::TARGET_NOT_SET:
          break;
      }
      return {};
    }
    case v2::AppEvent::kC2CNoticeEvent:
      return event.c2c_notice_event().user_openid();
    case v2::AppEvent::kGroupNoticeEvent:
      return event.group_notice_event().group_openid();
    case v2::AppEvent::kGroupJoinRequestEvent:
      return event.group_join_request_event().group_openid();
    // Audit results name no user or group, so they give an empty target, as does an event without
    // a payload.
    case v2::AppEvent::kMessageAuditEvent:
    case v2::AppEvent::PAYLOAD_NOT_SET:
      break;
  }
  return {};
}

}  // namespace velkor::pipeline
