// Debug injection into the gateway event channel, which the test holds in place of the
// pipeline.
#include "admin/debug_inject.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/admin_test_support.h"

namespace velkor::admin {
namespace {

using nlohmann::json;
using test::AdminFixture;

json reply_of(const AdminAnswer& answer) {
  EXPECT_TRUE(answer) << answer.error();
  return answer ? json::parse(*answer) : json();
}

TEST(DebugInject, PutsADispatchIntoTheGatewayChannelAndAuditsIt) {
  AdminFixture f;
  const auto given = f.request(
      "POST", "/api/debug/inject",
      R"({"bot_id":"1020304050","event_type":"GROUP_AT_MESSAGE_CREATE","id":"E1","data":{"content":"hi"}})");
  EXPECT_EQ(given, R"({"detail":"事件 GROUP_AT_MESSAGE_CREATE 已注入管道","id":"E1","ok":true})");
  auto event = f.events->try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->bot_id, "1020304050");
  const auto& dispatch = std::get<gateway::DispatchEvent>(event->payload);
  EXPECT_EQ(dispatch.t, "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(dispatch.id, "E1");
  EXPECT_EQ(dispatch.d, json({{"content", "hi"}}));

  // No id (or an empty one): "debug-<13 digits of now>"; no data: an empty object.
  f.clock.set(1'700'000'123'456);
  for (const char* body :
       {R"({"bot_id":"1020304050","event_type":"C2C_MESSAGE_CREATE"})",
        R"({"bot_id":"1020304050","event_type":"C2C_MESSAGE_CREATE","id":""})"}) {
    const auto reply = reply_of(f.request("POST", "/api/debug/inject", body));
    EXPECT_EQ(reply["id"], "debug-1700000123456");
    EXPECT_TRUE(std::regex_match(reply["id"].get<std::string>(), std::regex("debug-[0-9]{13}")));
    auto queued = f.events->try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(std::get<gateway::DispatchEvent>(queued->payload).d, json::object());
  }

  // The audit, which the log shows, names the bot by its masked AppID.
  const auto audit = f.audit->snapshot();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0],
            (host::AuditEntry{"console", "debug.inject", "102***050",
                              "注入事件 GROUP_AT_MESSAGE_CREATE (E1)", 1'700'000'000'000}));
  EXPECT_EQ(audit[2].detail, "注入事件 C2C_MESSAGE_CREATE (debug-1700000123456)");
}

TEST(DebugInject, RefusalsLeaveTheChannelAndTheAuditUntouched) {
  AdminFixture f;
  for (const char* body : {R"({"bot_id":5,"event_type":"T"})", R"({"bot_id":"B","event_type":""})",
                           R"({"event_type":"T"})", R"("text")", "[]", "{}"}) {
    EXPECT_EQ(f.request("POST", "/api/debug/inject", body),
              R"({"detail":"bot_id 与 event_type 不能为空","ok":false})")
        << body;
  }
  // Not-string ids count as empty.
  const auto numeric_id =
      reply_of(f.request("POST", "/api/debug/inject", R"({"bot_id":"B","event_type":"T","id":7})"));
  EXPECT_TRUE(numeric_id["id"].get<std::string>().starts_with("debug-"));
  ASSERT_TRUE(f.events->try_recv());
  EXPECT_FALSE(f.events->try_recv());
  EXPECT_EQ(f.audit->snapshot().size(), 1u);
}

// The audit entry of an injection is built from the request's texts: it stays small whatever
// they hold.
TEST(DebugInject, AHugeEventTypeIsCutInTheAuditEntry) {
  AdminFixture f;
  const std::string type(4 << 20, 'T');
  const json body = {{"bot_id", std::string(1 << 20, 'B')}, {"event_type", type}, {"id", "E1"}};
  EXPECT_EQ(reply_of(f.request("POST", "/api/debug/inject", body.dump()))["ok"], true);
  const auto audit = f.audit->snapshot();
  ASSERT_EQ(audit.size(), 1u);
  const std::string cut(host::kAuditCutMark);
  EXPECT_EQ(audit[0].detail, "注入事件 " + std::string(host::kMaxAuditTextBytes - 13, 'T') + cut)
      << "a detail of " << audit[0].detail.size() << " bytes";
  EXPECT_EQ(audit[0].target, "BBB***BBB") << "the bot's id, masked";
  // The event itself goes on whole.
  auto event = f.events->try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<gateway::DispatchEvent>(event->payload).t, type);
}

TEST(DebugInject, AFullOrClosedChannelIsRefusedAtOnce) {
  AdminFixture f(/*channel_capacity=*/2);
  const std::string body = R"({"bot_id":"B","event_type":"T","id":"same"})";
  // The same id twice is the pipeline's business: both are accepted here.
  EXPECT_EQ(reply_of(f.request("POST", "/api/debug/inject", body))["ok"], true);
  EXPECT_EQ(reply_of(f.request("POST", "/api/debug/inject", body))["ok"], true);
  EXPECT_EQ(f.request("POST", "/api/debug/inject", body),
            R"({"detail":"事件出口繁忙或已关闭: no available capacity","ok":false})");
  f.events.reset();
  EXPECT_EQ(f.request("POST", "/api/debug/inject", body),
            R"({"detail":"事件出口繁忙或已关闭: channel closed","ok":false})");
  EXPECT_EQ(f.audit->snapshot().size(), 2u);
}

}  // namespace
}  // namespace velkor::admin
