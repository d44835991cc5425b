// The pipeline behind a real gateway session, fed by the fake gateway, with a real store.
#include <gtest/gtest.h>

#include "store/message_log.h"
#include "store/settings.h"
#include "testing/event_path_test_support.h"
#include "testing/pipeline_test_support.h"

namespace velkor::pipeline {
namespace {

namespace v2 = ::velkor::app::v2;
using nlohmann::json;
using velkor::test::FakeGatewayConnection;
using velkor::test::ScriptedReply;
using namespace velkor::test;

// A generous wait, so that a slow machine does not fail the test while the events are still on
// their way.
constexpr auto kWait = std::chrono::seconds(20);

// Stops at the first receive that is not an AppEvent, such as a timeout. A missing event then
// shows up as a shorter vector instead of a hang.
std::vector<std::string> next_ids(core::BroadcastReceiver<v2::AppEvent>& rx, std::size_t n) {
  std::vector<std::string> ids;
  while (ids.size() < n) {
    auto got = rx.recv_for(kWait);
    auto* event = std::get_if<v2::AppEvent>(&got);
    if (event == nullptr) break;
    ids.push_back(event->id());
  }
  return ids;
}

// The outgoing message stored up front carries audit id A1, so the later MESSAGE_AUDIT_PASS can
// move it from pending to sent.
TEST(EventPath, DispatchesFromTheGatewayReachTheBroadcastTheLogAndTheStore) {
  LogCapture logs(log::Level::kInfo);
  core::ManualClock clock{1'700'000'000'000};
  PipelinePlatform platform;
  // READY triggers a profile fetch, and its avatar is combined with the username from READY into
  // the stored profile.
  platform.fake.on("GET", "/users/@me", ScriptedReply::json(200, {{"avatar", "a.png"}}));
  // The interaction's automatic ACK is answered with a platform error, to check that the failure
  // is logged as a warning and does not stop the event.
  platform.fake.on("PUT", "/interactions/I1",
                   ScriptedReply::json(400, {{"code", 11255}, {"message", "gone"}}));
  TempStore db{clock};
  ASSERT_TRUE(store::record_message(*db.store, {.bot_id = kPipelineBot,
                                                .scene = "group",
                                                .target = "G1",
                                                .app = "demo",
                                                .audit_id = "A1",
                                                .direction = store::kDirectionOut,
                                                .status = store::kStatusPending}));

  EventPathHarness path(kPipelineBot, db.store, platform.client, clock);
  path.gateway.on_connection([](FakeGatewayConnection& c) -> boost::asio::awaitable<void> {
    co_await c.send_text(hello_frame());
    // The dispatches are sent only after the client's first frame arrives; if none comes within 20
    // seconds, nothing is sent.
    if (!co_await c.next_text(std::chrono::seconds(20))) co_return;
    const json message = {{"id", "M1"}, {"group_openid", "G1"}, {"content", "hi"}};
    const std::vector<std::string> frames = {
        dispatch_frame(1, "READY", "", {{"session_id", "s1"}, {"user", {{"username", "Ready"}}}}),
        dispatch_frame(2, "GROUP_AT_MESSAGE_CREATE", "E1", message),
        dispatch_frame(3, "GROUP_AT_MESSAGE_CREATE", "E1", message),  // delivered twice
        dispatch_frame(4, "INTERACTION_CREATE", "E2",
                       {{"id", "I1"}, {"type", 11}, {"group_openid", "G1"}}),
        dispatch_frame(5, "GUILD_CREATE", "E3", json::object()),
        dispatch_frame(6, "MESSAGE_AUDIT_PASS", "E4", {{"audit_id", "A1"}, {"message_id", "M0"}}),
        dispatch_frame(7, "C2C_MESSAGE_CREATE", "E5",
                       {{"id", "M5"}, {"author", {{"user_openid", "U5"}}}}),
    };
    for (const auto& f : frames) co_await c.send_text(f);
    co_await c.next_text(std::chrono::seconds(60));  // stay until the session leaves
  });
  auto rx = path.subscribe();
  path.start();

  // Four ids are expected. READY is not published, the second E1 is a duplicate, and GUILD_CREATE
  // (E3) is not published.
  EXPECT_EQ(next_ids(rx, 4), (std::vector<std::string>{"E1", "E2", "E4", "E5"}));
  path.stop();

  // One EVENT line for each published event, with none for the duplicate or the unhandled type.
  EXPECT_EQ(logs.starting_with("EVENT ").size(), 4u);
  // The detail column holds the platform type of each incoming row. The first row is the stored
  // outgoing message, now marked sent by the audit pass.
  EXPECT_EQ(test::query_column(*db.store,
                               "SELECT direction || ' ' || status || ' ' || coalesce(detail, '-') "
                               "FROM message_log ORDER BY id"),
            "out sent -|in received GROUP_AT_MESSAGE_CREATE|in received INTERACTION_CREATE|"
            "in received MESSAGE_AUDIT_PASS|in received C2C_MESSAGE_CREATE");
  // Group and C2C credentials are keyed by message id (M1, M5), and the interaction's by event id
  // (E2).
  EXPECT_TRUE(path.credentials().find(kPipelineBot, "M1"));
  EXPECT_TRUE(path.credentials().find(kPipelineBot, "E2"));
  EXPECT_TRUE(path.credentials().find(kPipelineBot, "M5"));
  EXPECT_EQ(store::get_setting(*db.store, "bot.profile.B"),
            R"({"avatar":"a.png","username":"Ready"})");
  // Exactly one ACK request was made for the interaction.
  EXPECT_EQ(platform.fake.count("PUT", "/interactions/I1"), 1u);
  const auto warnings = logs.starting_with("互动自动 ACK 失败: ");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning carries the platform's code and message, with an empty trace_id.
  EXPECT_EQ(warnings[0].message, "互动自动 ACK 失败: 平台错误 code=11255: gone (trace_id=)");
}

}  // namespace
}  // namespace velkor::pipeline
