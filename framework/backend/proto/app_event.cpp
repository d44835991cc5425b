/*
 * Names event type values as app manifests do and finds the receiving bot of an AppEvent by
 * switching on which member of its payload oneof is set.
 */
#include "proto/app_event.h"

namespace velkor::proto {

namespace v2 = ::velkor::app::v2;

std::string_view event_type_name(std::int32_t type) {
  // Out-of-range values become EVENT_TYPE_UNSPECIFIED first, so EventType_Name only ever sees a
  // valid value; e.g. 21 or -1 both give "EVENT_TYPE_UNSPECIFIED".
  if (!v2::EventType_IsValid(type)) type = v2::EVENT_TYPE_UNSPECIFIED;
  return v2::EventType_Name(static_cast<v2::EventType>(type));
}

std::string_view event_bot_id(const v2::AppEvent& event) {
  switch (event.payload_case()) {
    case v2::AppEvent::kGroupMessageEvent:
      return event.group_message_event().bot_id();
    case v2::AppEvent::kC2CMessageEvent:
      return event.c2c_message_event().bot_id();
    case v2::AppEvent::kChannelMessageEvent:
      return event.channel_message_event().bot_id();
    case v2::AppEvent::kInteractionEvent:
      return event.interaction_event().bot_id();
    case v2::AppEvent::kC2CNoticeEvent:
      return event.c2c_notice_event().bot_id();
    case v2::AppEvent::kGroupNoticeEvent:
      return event.group_notice_event().bot_id();
    case v2::AppEvent::kMessageAuditEvent:
      return event.message_audit_event().bot_id();
    case v2::AppEvent::kGroupJoinRequestEvent:
      return event.group_join_request_event().bot_id();
    // With no payload the switch falls through to an empty view.
    case v2::AppEvent::PAYLOAD_NOT_SET:
      break;
  }
  return {};
}

}  // namespace velkor::proto
