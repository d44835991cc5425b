/*
 * Drives handle_gateway_event, handle_channel_item and sweep against a temporary store, a fake
 * platform and a manual clock. The published events, message_log rows, credentials and captured
 * log lines are then checked against exact values. The fixture wires one Pipeline to these fakes;
 * tests advance time only through clock.set. Side-task tests wait with wait_for_side_tasks,
 * stop_side_tasks or eventually before reading the fake's request counts. The last two tests check
 * ReplyCredentialTable alone: first by hand, then against a std::map model under a long random
 * sequence of puts, consumptions and sweeps.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gateway/session_types.h"
#include "pipeline/convert.h"
#include "pipeline/duplicate_filter.h"
#include "pipeline/event_fields.h"
#include "pipeline/reply_credentials.h"
#include "pipeline/side_tasks.h"
#include "proto/app.pb.h"
#include "store/message_log.h"
#include "store/settings.h"
#include "testing/pipeline_test_support.h"

namespace velkor::pipeline {
namespace {

namespace v2 = ::velkor::app::v2;
using velkor::test::ScriptedReply;
using namespace velkor::test;

// A fixed start time, so expected expiries are exact sums such as kStart + 300,000.
constexpr std::int64_t kStart = 1'700'000'000'000;

class PipelineTest : public ::testing::Test {
 protected:
  // Subclasses may pass other HTTP limits, and the platform is built with them before the
  // pipeline's client is taken from it.
  explicit PipelineTest(qqapi::HttpLimits limits = kPipelineLimits) : platform(limits) {}

  // The JSON text is parsed on each call, so a test can pass malformed shapes such as "null" or
  // "[]" as data.
  void handle(std::string_view t, std::string_view id, const std::string& data,
              std::string_view bot = kPipelineBot) {
    handle_gateway_event(*pipeline, bot, t, id, Json::parse(data));
  }

  // Every row as "direction|scene|target|status|detail|correlation|audit|bot", oldest first.
  std::vector<std::string> rows() {
    // query_column joins rows with "|", so the fields are joined with ";" first.
    const auto text = test::query_column(
        *db.store,
        "SELECT direction || ';' || scene || ';' || target || ';' || status || ';' || "
        "coalesce(detail, 'NULL') || ';' || coalesce(correlation_id, 'NULL') || ';' || "
        "coalesce(audit_id, 'NULL') || ';' || bot_id FROM message_log ORDER BY id");
    // Each row is one "|"-separated piece of the column text. Its ";" separators are turned back
    // into "|", giving "in|group|G1|received|...".
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t from = 0;
    for (;;) {
      const auto bar = text.find('|', from);
      auto row = text.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
      std::replace(row.begin(), row.end(), ';', '|');
      out.push_back(row);
      if (bar == std::string::npos) return out;
      from = bar + 1;
    }
  }

  std::vector<v2::AppEvent> published() {
    std::vector<v2::AppEvent> out;
    for (;;) {
      // Drains the receiver until try_recv gives anything that is not an event. Each call thus
      // returns only what was published since the last call.
      auto got = receiver.try_recv();
      if (auto* event = std::get_if<v2::AppEvent>(&got)) {
        out.push_back(*event);
      } else {
        return out;
      }
    }
  }

  LogCapture logs;
  // Members are built in declaration order. The clock comes before the store that reads it, and
  // the receiver subscribes before the pipeline can publish, so no event is missed.
  core::ManualClock clock{kStart};
  PipelinePlatform platform;
  TempStore db{clock};
  core::Broadcast<v2::AppEvent> events{kAppEventCapacity};
  core::BroadcastReceiver<v2::AppEvent> receiver = events.subscribe();
  std::shared_ptr<ReplyCredentialTable> credentials = std::make_shared<ReplyCredentialTable>();
  // The pipeline gets the manual clock's address, so clock.set moves the time every handler and
  // sweep sees.
  std::shared_ptr<Pipeline> pipeline = std::make_shared<Pipeline>(
      PipelineDeps{db.store, platform.client, credentials, events, &clock},
      std::make_shared<SideTasks>());
};

// The published event must match, byte for byte, convert_event on the same inputs. Its content has
// the bot's own mention stripped, while the EVENT line's raw and summary keep "<@!B1> hi". A group
// message gets 300,000 ms and 5 uses.
TEST_F(PipelineTest, HandlesADispatchToTheEnd) {
  handle("GROUP_AT_MESSAGE_CREATE", "E1",
         R"({"content":"<@!B1> hi","group_openid":"G1","id":"M1",
             "author":{"member_openid":"U1","username":"Ann"},
             "mentions":[{"id":"B1","is_you":true}]})");

  const auto events = published();
  ASSERT_EQ(events.size(), 1u);
  const auto want = convert_event(*find_event_kind("GROUP_AT_MESSAGE_CREATE"), kPipelineBot, "E1",
                                  Json::parse(R"({"content":"<@!B1> hi","group_openid":"G1",
                                    "id":"M1","author":{"member_openid":"U1","username":"Ann"},
                                    "mentions":[{"id":"B1","is_you":true}]})"),
                                  kStart);
  EXPECT_EQ(events[0].SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(events[0].group_message_event().content(), "hi");

  EXPECT_EQ(rows(),
            std::vector<std::string>{"in|group|G1|received|GROUP_AT_MESSAGE_CREATE|M1|NULL|B"});
  EXPECT_EQ(credentials->find(kPipelineBot, "M1"),
            (ReplyCredential{.expires_at = kStart + 300'000, .next_seq = 1, .uses = 5}));

  const auto lines = logs.starting_with("EVENT ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            R"(EVENT {"bot":"B","id":"E1","raw":{"author":{"member_openid":"U1","username":"Ann"},)"
            R"("content":"<@!B1> hi","group_openid":"G1","id":"M1","mentions":[{"id":"B1",)"
            R"("is_you":true}]},"scene":"group","sender":"U1","sender_name":"Ann",)"
            R"("summary":"<@!B1> hi","t":"GROUP_AT_MESSAGE_CREATE","target":"G1"})");
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  EXPECT_EQ(lines[0].target, "velkor_pipeline");
  EXPECT_TRUE(lines[0].fields.empty());
}

TEST_F(PipelineTest, RepeatedIdsAreDroppedForTenMinutes) {
  const std::string data = R"({"id":"M1","group_openid":"G1"})";
  handle("GROUP_MESSAGE_CREATE", "E1", data);
  // The credential is swept away first. If the repeat were handled, it would reappear, so its
  // absence shows the repeat returned before registration.
  credentials->sweep(kStart + 1'000'000);  // forget the credential to see whether it comes back

  // 599,999 ms after the first sighting, the id is still a duplicate. At 601,000 it counts as new.
  clock.set(kStart + 599'999);
  handle("GROUP_MESSAGE_CREATE", "E1", data);
  const auto dropped = logs.with_message("重复事件已去重");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::kDebug);
  EXPECT_EQ(field_of(dropped[0], "bot"), "****");
  EXPECT_EQ(field_of(dropped[0], "id"), "E1");
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(credentials->find(kPipelineBot, "M1"));
  EXPECT_EQ(logs.starting_with("EVENT ").size(), 1u);

  // Another bot may use the same id.
  handle("GROUP_MESSAGE_CREATE", "E1", data, "B2");
  EXPECT_EQ(published().size(), 1u);

  // Past its expiry the id is new again, with no sweep in between.
  clock.set(kStart + 601'000);
  handle("GROUP_MESSAGE_CREATE", "E1", data);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(logs.with_message("重复事件已去重").size(), 1u);
}

// The repeat at +500,000 does not push the expiry back. At +600,000 the sweep removes the entry
// set at kStart, so the third handling is published: 2 events in all.
TEST_F(PipelineTest, ARepeatDoesNotExtendTheEntry) {
  handle("FRIEND_ADD", "E1", R"({"openid":"U1"})");
  clock.set(kStart + 500'000);
  handle("FRIEND_ADD", "E1", R"({"openid":"U1"})");
  clock.set(kStart + 600'000);
  sweep(*pipeline);
  handle("FRIEND_ADD", "E1", R"({"openid":"U1"})");
  EXPECT_EQ(published().size(), 2u);
}

// Two identical C2C messages and a notice, all with empty ids, are all published, and the filter
// stays empty. Only the message gets a credential, under M1.
TEST_F(PipelineTest, EmptyIdsAreNeverDuplicates) {
  handle("C2C_MESSAGE_CREATE", "", R"({"id":"M1","author":{"user_openid":"U1"}})");
  handle("C2C_MESSAGE_CREATE", "", R"({"id":"M1","author":{"user_openid":"U1"}})");
  handle("FRIEND_ADD", "", R"({"openid":"U1"})");
  EXPECT_EQ(published().size(), 3u);
  EXPECT_TRUE(logs.with_message("重复事件已去重").empty());
  EXPECT_EQ(pipeline->seen_events().size(), 0u);
  // The message keeps its credential under the message id; the notice gets none.
  EXPECT_TRUE(credentials->find(kPipelineBot, "M1"));
  EXPECT_EQ(credentials->size(), 1u);
}

// The second "FOO" with E1 is caught by the duplicate filter, not logged again as unrecognised.
// The lower-case "message_create" counts as unrecognised.
TEST_F(PipelineTest, UnrecognisedTypesAreSkippedButRemembered) {
  handle("FOO", "E1", "{}");
  const auto skipped = logs.with_message("未识别事件类型，跳过");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::kDebug);
  EXPECT_EQ(field_of(skipped[0], "bot"), "****");
  EXPECT_EQ(field_of(skipped[0], "t"), "FOO");
  handle("FOO", "E1", "{}");
  EXPECT_EQ(logs.with_message("未识别事件类型，跳过").size(), 1u);
  EXPECT_EQ(logs.with_message("重复事件已去重").size(), 1u);
  handle("message_create", "E2", "{}");
  EXPECT_EQ(logs.with_message("未识别事件类型，跳过").size(), 2u);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(logs.starting_with("EVENT ").empty());
}

TEST_F(PipelineTest, CredentialsPerEventClass) {
  const struct {
    const char* t;
    const char* data;
    const char* key_id;  // nullptr: no credential
    std::int64_t lifetime;
    std::int32_t uses;
  } cases[] = {
      {"GROUP_AT_MESSAGE_CREATE", R"({"id":"M1"})", "M1", 300'000, 5},
      {"GROUP_MESSAGE_CREATE", R"({"id":"M2"})", "M2", 300'000, 5},
      {"C2C_MESSAGE_CREATE", R"({"id":"M3"})", "M3", 3'600'000, 4},
      {"AT_MESSAGE_CREATE", R"({"id":"M4"})", "M4", 300'000, 100},
      {"MESSAGE_CREATE", R"({"id":"M5"})", "M5", 300'000, 100},
      {"DIRECT_MESSAGE_CREATE", R"({"id":"M6"})", "M6", 300'000, 100},
      {"INTERACTION_CREATE", R"({"id":"I7","type":13})", "E7", 300'000, 5},
      {"FRIEND_DEL", R"({"id":"M8"})", "E8", 300'000, 5},
      {"C2C_MSG_REJECT", "{}", "E9", 300'000, 5},
      {"GROUP_ADD_ROBOT", "{}", "E10", 300'000, 5},
      {"GROUP_MEMBER_REMOVE", "{}", "E11", 300'000, 5},
      {"GROUP_JOIN_REQUEST", "{}", "E12", 300'000, 5},
      {"MESSAGE_AUDIT_PASS", R"({"audit_id":"A1","message_id":"M13"})", nullptr, 0, 0},
      {"MESSAGE_AUDIT_REJECT", R"({"audit_id":"A2","message_id":"M14"})", nullptr, 0, 0},
      {"GROUP_MESSAGE_CREATE", R"({"content":"no id"})", nullptr, 0, 0},
  };
  // n numbers the cases, so case k is handled as event "E" + k. Event-class credentials are then
  // keyed by that, e.g. FRIEND_DEL under E8 although its data has id M8.
  int n = 0;
  for (const auto& c : cases) {
    const auto event_id = "E" + std::to_string(++n);
    const auto before = credentials->size();
    handle(c.t, event_id, c.data);
    // For audit results and a message without an id, the table size is unchanged.
    if (c.key_id == nullptr) {
      EXPECT_EQ(credentials->size(), before) << c.t;
      continue;
    }
    EXPECT_EQ(credentials->find(kPipelineBot, c.key_id),
              (ReplyCredential{.expires_at = kStart + c.lifetime, .next_seq = 1, .uses = c.uses}))
        << c.t;
  }
}

TEST_F(PipelineTest, RegisteringAgainStartsTheCredentialAfresh) {
  handle("C2C_MESSAGE_CREATE", "E1", R"({"id":"M1"})");
  // One use is consumed, leaving 3. Registering M1 again at kStart + 10 gives next_seq 1, 4 uses
  // and expiry kStart + 10 + 3,600,000.
  ASSERT_EQ(credentials->consume(kPipelineBot, "M1", kStart), 1u);
  clock.set(kStart + 10);
  handle("C2C_MESSAGE_CREATE", "E2", R"({"id":"M1"})");
  EXPECT_EQ(credentials->find(kPipelineBot, "M1"),
            (ReplyCredential{.expires_at = kStart + 10 + 3'600'000, .next_seq = 1, .uses = 4}));
}

// Targets come from the scene: a direct message is targeted at its guild GU, and an audit result
// has an empty target. FRIEND_ADD's "id" is not a message id, so its correlation is NULL.
TEST_F(PipelineTest, InboundRowsPerEventType) {
  const struct {
    const char* t;
    const char* data;
    const char* row;
  } cases[] = {
      {"C2C_MESSAGE_CREATE", R"({"id":"M1","author":{"user_openid":"U1"}})",
       "in|c2c|U1|received|C2C_MESSAGE_CREATE|M1|NULL|B"},
      {"GROUP_MESSAGE_CREATE", R"({"group_openid":"G1"})",
       "in|group|G1|received|GROUP_MESSAGE_CREATE|NULL|NULL|B"},
      {"AT_MESSAGE_CREATE", R"({"id":"M3","channel_id":"C1","guild_id":"GU"})",
       "in|channel|C1|received|AT_MESSAGE_CREATE|M3|NULL|B"},
      {"DIRECT_MESSAGE_CREATE", R"({"id":"M4","channel_id":"C1","guild_id":"GU"})",
       "in|direct|GU|received|DIRECT_MESSAGE_CREATE|M4|NULL|B"},
      {"INTERACTION_CREATE", R"({"id":"I1","type":1,"user_openid":"U5"})",
       "in|interaction|U5|received|INTERACTION_CREATE|NULL|NULL|B"},
      {"FRIEND_ADD", R"({"openid":"U6","id":"X"})", "in|c2c|U6|received|FRIEND_ADD|NULL|NULL|B"},
      {"GROUP_MEMBER_ADD", R"({"group_openid":"G7"})",
       "in|group|G7|received|GROUP_MEMBER_ADD|NULL|NULL|B"},
      {"GROUP_JOIN_REQUEST", R"({"group_openid":"G8"})",
       "in|group|G8|received|GROUP_JOIN_REQUEST|NULL|NULL|B"},
      {"MESSAGE_AUDIT_REJECT", R"({"audit_id":"A1","message_id":"M9"})",
       "in|audit||received|MESSAGE_AUDIT_REJECT|M9|A1|B"},
      {"MESSAGE_AUDIT_PASS", R"({"audit_id":"","message_id":""})",
       "in|audit||received|MESSAGE_AUDIT_PASS|NULL|NULL|B"},
  };
  std::vector<std::string> want;
  int n = 0;
  for (const auto& c : cases) {
    handle(c.t, "E" + std::to_string(++n), c.data);
    want.push_back(c.row);
  }
  EXPECT_EQ(rows(), want);
}

TEST_F(PipelineTest, AuditResultsSettleOutboundRowsInEitherOrder) {
  // Writes a pending outbound group row for bot B carrying the given audit id, as the sending side
  // would.
  auto outbound = [&](const char* audit_id) {
    ASSERT_TRUE(store::record_message(*db.store, store::MessageLogEntry{
                                                     .bot_id = kPipelineBot,
                                                     .scene = "group",
                                                     .target = "G1",
                                                     .app = "demo",
                                                     .audit_id = audit_id,
                                                     .direction = store::kDirectionOut,
                                                     .status = store::kStatusPending,
                                                 }));
  };
  // A1 passes (row becomes sent) and A2 is rejected (error with the rejection text). A3's
  // rejection comes before its outbound row, which is still written as error. B2's result for A4
  // leaves B's A4 row pending.
  outbound("A1");
  outbound("A2");
  handle("MESSAGE_AUDIT_PASS", "E1", R"({"audit_id":"A1","message_id":"M1"})");
  handle("MESSAGE_AUDIT_REJECT", "E2", R"({"audit_id":"A2","message_id":"M2"})");
  // Result first: the outbound row is written in its final state.
  handle("MESSAGE_AUDIT_REJECT", "E3", R"({"audit_id":"A3"})");
  outbound("A3");
  // Another bot's result settles nothing of ours.
  handle("MESSAGE_AUDIT_PASS", "E4", R"({"audit_id":"A4"})", "B2");
  outbound("A4");

  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "out|group|G1|sent|NULL|NULL|A1|B",
                        "out|group|G1|error|QQ 内容审核未通过|NULL|A2|B",
                        "in|audit||received|MESSAGE_AUDIT_PASS|M1|A1|B",
                        "in|audit||received|MESSAGE_AUDIT_REJECT|M2|A2|B",
                        "in|audit||received|MESSAGE_AUDIT_REJECT|NULL|A3|B",
                        "out|group|G1|error|QQ 内容审核未通过|NULL|A3|B",
                        "in|audit||received|MESSAGE_AUDIT_PASS|NULL|A4|B2",
                        "out|group|G1|pending|NULL|NULL|A4|B",
                    }));
  // All four audit results are published, whatever they settled.
  EXPECT_EQ(published().size(), 4u);
}

// A result the database refuses is still published, and said at ERROR, once per result.
TEST_F(PipelineTest, AnAuditResultTheDatabaseRefusesIsSaid) {
  // A trigger makes the database abort every insert with scene 'audit'. query_column returns ""
  // for a statement with no rows.
  ASSERT_EQ(test::query_column(*db.store,
                               "CREATE TRIGGER refuse_audit BEFORE INSERT ON message_log "
                               "WHEN NEW.scene = 'audit' BEGIN SELECT RAISE(ABORT, 'refused'); "
                               "END"),
            "");
  handle("MESSAGE_AUDIT_PASS", "E1", R"({"audit_id":"A1","message_id":"M1"})");
  handle("MESSAGE_AUDIT_REJECT", "E2", R"({"audit_id":"A2","message_id":"M2"})");

  EXPECT_EQ(rows(), std::vector<std::string>{});
  // Nothing is written, but both results are published and each gives one ERROR line. The second
  // line names A2.
  EXPECT_EQ(published().size(), 2u);
  const auto said = logs.with_message("消息审核结果未能写入消息日志", log::Level::kError);
  ASSERT_EQ(said.size(), 2u) << "ERROR lines about audit results";
  EXPECT_EQ(test::field_of(said[1], "audit_id"), "A2");
}

TEST_F(PipelineTest, NoReceiverStillWritesTheRowAndTheLine) {
  { auto drop = std::move(receiver); }
  // The receiver was moved into an inner block and destroyed there, so the broadcast has no
  // subscriber when the event is sent.
  ASSERT_EQ(events.receiver_count(), 0u);
  handle("FRIEND_ADD", "E1", R"({"openid":"U1"})");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(logs.starting_with("EVENT ").size(), 1u);
}

TEST_F(PipelineTest, NoEventLineWhenInfoIsFilteredOut) {
  // A capture at WARN takes no records: the INFO line is skipped while publishing still happens.
  LogCapture warnings_only(log::Level::kWarn);
  handle("FRIEND_ADD", "E1", R"({"openid":"U1"})");
  EXPECT_TRUE(warnings_only.records().empty());
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(PipelineTest, DataWithoutTheExpectedMembersIsStillHandled) {
  // Data that is null or an array still yields a published event and a row with an empty target.
  // The EVENT line shows raw as null and empty sender, summary and target.
  handle("GROUP_AT_MESSAGE_CREATE", "E1", "null");
  handle("INTERACTION_CREATE", "E2", "[]");
  EXPECT_EQ(published().size(), 2u);
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "in|group||received|GROUP_AT_MESSAGE_CREATE|NULL|NULL|B",
                        "in|interaction||received|INTERACTION_CREATE|NULL|NULL|B",
                    }));
  const auto lines = logs.starting_with("EVENT ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            R"(EVENT {"bot":"B","id":"E1","raw":null,"scene":"group","sender":"",)"
            R"("sender_name":"","summary":"","t":"GROUP_AT_MESSAGE_CREATE","target":""})");
}

TEST_F(PipelineTest, InteractionsOfTypes11And12AreAcknowledgedOnce) {
  // I11 answers 200, and I12 answers 500, which gives a warning. I13 is type 13 and is never
  // acknowledged. E4 has type 11 but no id, so an acknowledgement is tried with an empty id and
  // warns with interaction "".
  platform.fake.on("PUT", "/interactions/I11", ScriptedReply::json(200, {}));
  platform.fake.on("PUT", "/interactions/I12",
                   ScriptedReply::json(500, {{"code", 500}, {"message", "busy"}}));
  handle("INTERACTION_CREATE", "E1", R"({"id":"I11","type":11})");
  handle("INTERACTION_CREATE", "E2", R"({"id":"I12","type":12})");
  handle("INTERACTION_CREATE", "E3", R"({"id":"I13","type":13})");
  handle("INTERACTION_CREATE", "E4", R"({"type":11})");
  pipeline->wait_for_side_tasks();

  EXPECT_EQ(platform.fake.count("PUT", "/interactions/I11"), 1u);
  EXPECT_EQ(platform.fake.count("PUT", "/interactions/I12"), 1u);
  EXPECT_EQ(platform.fake.count("PUT", "/interactions/I13"), 0u);
  const auto warnings = logs.starting_with("互动自动 ACK 失败: ");
  ASSERT_EQ(warnings.size(), 2u);
  std::vector<std::string> interactions;
  for (const auto& w : warnings) interactions.push_back(field_of(w, "interaction"));
  // Sorted because the side tasks end in any order.
  std::sort(interactions.begin(), interactions.end());
  EXPECT_EQ(interactions, (std::vector<std::string>{"", "I12"}));
  EXPECT_EQ(published().size(), 4u);
}

// Hung calls end only when the platform shuts down, however long the test takes to look: a
// profile fetch that ended early would store the READY name.
class PipelineTestWithoutEarlyEnds : public PipelineTest {
 protected:
  PipelineTestWithoutEarlyEnds()
      : PipelineTest(qqapi::HttpLimits{std::chrono::seconds(2), std::chrono::seconds(120)}) {}
};

TEST_F(PipelineTestWithoutEarlyEnds, AcknowledgementsDoNotWaitBehindHungProfileFetches) {
  // Six READY fetches hang. Once at least four are under way, an acknowledgement must still reach
  // the platform, so the acknowledgements do not queue behind the fetches.
  platform.fake.on("GET", "/users/@me", ScriptedReply::hang());
  platform.fake.on("PUT", "/interactions/I1", ScriptedReply::json(200, {}));
  const auto ready = Json::parse(R"({"session_id":"s","user":{"username":"R"}})");
  for (int i = 0; i < 6; ++i)
    handle_channel_item(*pipeline, {kPipelineBot, gateway::ReadyEvent{ready}});
  ASSERT_TRUE(eventually([&] { return platform.fake.count("GET", "/users/@me") >= 4; }));

  handle("INTERACTION_CREATE", "E1", R"({"id":"I1","type":11})");
  ASSERT_TRUE(eventually([&] { return platform.fake.count("PUT", "/interactions/I1") == 1; }));
  // No profile fetch has ended yet (a failed one would have stored the READY name).
  EXPECT_EQ(store::get_setting(*db.store, "bot.profile.B"), std::nullopt);

  // Shutting the platform down ends the hung calls, so wait_for_side_tasks can return.
  platform.shut_down();
  pipeline->wait_for_side_tasks();
}

// At exit a backlog of side tasks behind a platform that does not answer is not worked off:
// only the requests already under way are waited for (each ends by its time limit).
TEST_F(PipelineTest, StoppingTheSideTasksDropsThoseNotYetStarted) {
  platform.fake.set_default(ScriptedReply::hang());
  const auto acks_sent = [&] {
    std::size_t n = 0;
    for (const auto& r : platform.fake.requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  };
  // Three times as many acknowledgements as ack threads are queued against a platform that never
  // answers. Once every thread holds one, stopping waits only for those kAckTaskThreads requests,
  // each ending with one warning.
  const int interactions = 3 * static_cast<int>(kAckTaskThreads);
  for (int i = 0; i < interactions; ++i) {
    const auto id = std::to_string(i);
    handle("INTERACTION_CREATE", "E" + id, R"({"id":"I)" + id + R"(","type":11})");
  }
  ASSERT_TRUE(eventually([&] { return acks_sent() >= kAckTaskThreads; }))
      << acks_sent() << " acknowledgements under way";

  pipeline->stop_side_tasks();
  EXPECT_EQ(acks_sent(), kAckTaskThreads) << "of " << interactions << " waiting";
  EXPECT_EQ(logs.starting_with("互动自动 ACK 失败: ").size(), kAckTaskThreads);
  // Later ones are not started at all.
  handle("INTERACTION_CREATE", "E-late", R"({"id":"I-late","type":11})");
  pipeline->wait_for_side_tasks();
  // The late interaction is handled, but after stop its acknowledgement is never sent.
  EXPECT_EQ(acks_sent(), kAckTaskThreads);
}

TEST_F(PipelineTest, ReadyAndResumedFetchTheProfile) {
  // The fetch fails with 500, so B's profile is stored with the READY name R and an empty avatar.
  // B2's ready carries null data and stores nothing. The reconnect notice is ignored and nothing
  // is published.
  platform.fake.on("GET", "/users/@me", ScriptedReply::json(500, {{"message", "down"}}));
  handle_channel_item(
      *pipeline, {kPipelineBot, gateway::ReadyEvent{
                                    Json::parse(R"({"session_id":"s","user":{"username":"R"}})")}});
  handle_channel_item(*pipeline, {"B2", gateway::ReadyEvent{nullptr}});
  handle_channel_item(*pipeline, {kPipelineBot, gateway::ReconnectingEvent{}});
  pipeline->wait_for_side_tasks();
  EXPECT_EQ(store::get_setting(*db.store, "bot.profile.B"), R"({"avatar":"","username":"R"})");
  EXPECT_EQ(store::get_setting(*db.store, "bot.profile.B2"), std::nullopt);
  EXPECT_EQ(platform.fake.count("GET", "/users/@me"), 1u);  // B2 is not registered
  EXPECT_TRUE(published().empty());
}

TEST_F(PipelineTest, SweepRemovesWhatExpiredOrWasUsedUp) {
  // Expiry is exclusive: "expired" has expires_at equal to now and goes, "live" has now + 1 and
  // stays. "used" has 0 uses and goes too, leaving one entry.
  credentials->put(kPipelineBot, "live", {.expires_at = kStart + 1, .next_seq = 1, .uses = 1});
  credentials->put(kPipelineBot, "expired", {.expires_at = kStart, .next_seq = 1, .uses = 1});
  credentials->put(kPipelineBot, "used", {.expires_at = kStart + 1, .next_seq = 5, .uses = 0});
  // The filter keeps an entry for 600,000 ms. "old", seen exactly that long before now, is swept
  // and counts as new again, while "new" is still a duplicate.
  pipeline->seen_events().first_sighting(kPipelineBot, "old", kStart - 600'000);
  pipeline->seen_events().first_sighting(kPipelineBot, "new", kStart - 599'999);
  // app_kv rows with expiry 1 are purged. A NULL expiry never expires, and kStart + 1 is still in
  // the future: k2 and k3 remain.
  test::raw_exec(db.dir.path() / "velkor.db",
                 "INSERT INTO app_kv VALUES ('a','k1',x'00',1), ('a','k2',x'00',NULL),"
                 "('a','k3',x'00'," +
                     std::to_string(kStart + 1) + ")");

  sweep(*pipeline);
  EXPECT_TRUE(credentials->find(kPipelineBot, "live"));
  EXPECT_EQ(credentials->size(), 1u);
  EXPECT_FALSE(pipeline->seen_events().first_sighting(kPipelineBot, "new", kStart));
  EXPECT_TRUE(pipeline->seen_events().first_sighting(kPipelineBot, "old", kStart));
  EXPECT_EQ(test::query_column(*db.store, "SELECT key FROM app_kv ORDER BY key"), "k2|k3");
}

TEST(ReplyCredentialTable, ConsumptionHandsOutSequenceNumbersUntilUsedUp) {
  ReplyCredentialTable table;
  table.put("B", "M1", {.expires_at = 1000, .next_seq = 1, .uses = 4});
  // Consumption hands out next_seq and counts down uses. After 4 uses the entry is gone, and the
  // fifth call finds nothing.
  for (std::uint64_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(table.consume("B", "M1", 999), seq);
  EXPECT_EQ(table.consume("B", "M1", 999), std::nullopt);
  EXPECT_FALSE(table.find("B", "M1"));

  table.put("B", "M2", {.expires_at = 1000, .next_seq = 1, .uses = 4});
  // Consuming at or after expires_at is refused and drops the entry.
  EXPECT_EQ(table.consume("B", "M2", 1000), std::nullopt);  // at expires_at: refused
  EXPECT_FALSE(table.find("B", "M2"));
  EXPECT_EQ(table.consume("B2", "M2", 0), std::nullopt);
  // Entries are per bot.
  table.put("B", "M3", {.expires_at = 1000, .next_seq = 1, .uses = 1});
  EXPECT_EQ(table.consume("B2", "M3", 0), std::nullopt);
  EXPECT_EQ(table.consume("B", "M3", 0), 1u);
}

// Against a plain map, with the lifetimes of group and direct messages mixed, replacements,
// consumption and sweeps, over many lifetimes.
TEST(ReplyCredentialTable, AgreesWithAPlainMap) {
  ReplyCredentialTable table;
  std::map<std::string, ReplyCredential> model;
  std::mt19937_64 random(7);
  std::int64_t now = kStart;
  for (int step = 0; step < 200'000; ++step) {
    now += static_cast<std::int64_t>(random() % 40);
    const std::string id = "M" + std::to_string(random() % 5'000);
    const auto roll = random() % 10;
    // 40% puts, 50% consumptions, 10% lookups over 5,000 ids. Time moves up to 39 ms a step, so
    // both the 300,000 ms and 3,600,000 ms lifetimes expire many times over the 200,000 steps.
    if (roll < 4) {
      const ReplyCredential put{.expires_at = now + (random() % 2 == 0 ? 300'000 : 3'600'000),
                                .next_seq = 1 + random() % 3,
                                .uses = static_cast<std::int32_t>(random() % 4)};
      table.put(kPipelineBot, id, put);
      // A put with 0 uses leaves no entry, so the model erases the id.
      if (put.uses > 0) {
        model[id] = put;
      } else {
        model.erase(id);
      }
    } else if (roll < 9) {
      std::optional<std::uint64_t> expected;
      if (auto it = model.find(id); it != model.end()) {
        // The model's consumption mirrors the table's: valid only before expiry with uses left. It
        // returns next_seq, then advances it, and removes the entry at 0 uses or when expired.
        if (now < it->second.expires_at && it->second.uses > 0) {
          expected = it->second.next_seq++;
          if (--it->second.uses == 0) model.erase(it);
        } else {
          model.erase(it);
        }
      }
      ASSERT_EQ(table.consume(kPipelineBot, id, now), expected) << "step " << step << ", " << id;
    } else {
      // An expired entry may be gone before the sweep.
      const auto it = model.find(id);
      const auto got = table.find(kPipelineBot, id);
      if (it == model.end()) {
        ASSERT_EQ(got, std::nullopt) << "step " << step << ", " << id;
      } else if (it->second.expires_at <= now) {
        // An expired entry may or may not have been removed yet, so either no value or the model's
        // value is accepted.
        ASSERT_TRUE(!got || *got == it->second) << "step " << step << ", " << id;
      } else {
        ASSERT_EQ(got, it->second) << "step " << step << ", " << id;
      }
    }
    // Every 5,000 steps both sides drop expired entries and their sizes must agree.
    if (step % 5'000 == 0) {
      std::erase_if(model, [&](const auto& entry) { return entry.second.expires_at <= now; });
      table.sweep(now);
      ASSERT_EQ(table.size(), model.size()) << "step " << step;
    }
  }
  std::erase_if(model, [&](const auto& entry) { return entry.second.expires_at <= now; });
  table.sweep(now);
  ASSERT_EQ(table.size(), model.size());
  // sweep returns how many entries it removed. 3,600,000 ms past now outlives every lifetime, so
  // it removes all that remain.
  EXPECT_EQ(table.sweep(now + 3'600'000), model.size());
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace velkor::pipeline
