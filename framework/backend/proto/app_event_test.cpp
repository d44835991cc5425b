/*
 * Tests the event helpers: event_type_name against each enum value and against values outside the
 * enum, and event_bot_id against each payload member. The members are found through reflection, so
 * a member added to the payload oneof is covered without editing the test.
 */
#include "proto/app_event.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::proto {
namespace {

namespace v2 = ::velkor::app::v2;

TEST(EventTypeName, NamesEveryValueAndFallsBackToUnspecified) {
  const std::pair<std::int32_t, std::string_view> names[] = {
      {0, "EVENT_TYPE_UNSPECIFIED"},
      {1, "C2C_MESSAGE_CREATE"},
      {2, "GROUP_AT_MESSAGE_CREATE"},
      {3, "GROUP_MESSAGE_CREATE"},
      {4, "CHANNEL_AT_MESSAGE_CREATE"},
      {5, "CHANNEL_MESSAGE_CREATE"},
      {6, "DIRECT_MESSAGE_CREATE"},
      {7, "INTERACTION_CREATE"},
      {8, "FRIEND_ADD"},
      {9, "FRIEND_DEL"},
      {10, "C2C_MSG_RECEIVE"},
      {11, "C2C_MSG_REJECT"},
      {12, "GROUP_ADD_ROBOT"},
      {13, "GROUP_DEL_ROBOT"},
      {14, "GROUP_MSG_RECEIVE"},
      {15, "GROUP_MSG_REJECT"},
      {16, "GROUP_MEMBER_ADD"},
      {17, "GROUP_MEMBER_REMOVE"},
      {18, "MESSAGE_AUDIT_PASS"},
      {19, "MESSAGE_AUDIT_REJECT"},
      {20, "GROUP_JOIN_REQUEST"},
      {21, "EVENT_TYPE_UNSPECIFIED"},
      {-1, "EVENT_TYPE_UNSPECIFIED"},
      {1 << 30, "EVENT_TYPE_UNSPECIFIED"},
  };
  // The value is streamed with a failure, so the failing entry is known.
  for (const auto& [value, name] : names) EXPECT_EQ(event_type_name(value), name) << value;
}

TEST(EventBotId, ReadsTheBotOfWhicheverPayloadIsPresent) {
  v2::AppEvent event;
  // A default event has no payload, so the bot id is empty.
  EXPECT_EQ(event_bot_id(event), "");

  const auto* payload = v2::AppEvent::descriptor()->FindOneofByName("payload");
  ASSERT_NE(payload, nullptr);
  for (int i = 0; i < payload->field_count(); ++i) {
    const auto* member = payload->field(i);
    SCOPED_TRACE(member->name());
    // MutableMessage sets this member of the oneof and clears the one set before, so each round
    // checks only the member just set.
    auto* body = event.GetReflection()->MutableMessage(&event, member);
    const auto* bot_id = body->GetDescriptor()->FindFieldByName("bot_id");
    ASSERT_NE(bot_id, nullptr);
    // Every payload message must hold bot_id as field 1.
    ASSERT_EQ(bot_id->number(), 1);
    // A distinct id per member shows when event_bot_id reads some other member.
    body->GetReflection()->SetString(body, bot_id, "bot-" + std::to_string(i));
    EXPECT_EQ(event_bot_id(event), "bot-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velkor::proto
