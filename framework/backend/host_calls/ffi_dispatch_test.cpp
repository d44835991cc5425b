// The shared checks of app requests (capability group, bot assignment, reply credentials,
// active quota) and the messaging requests against a loopback platform.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/utf8.h"
#include "host_calls/ffi_checks.h"
#include "store/message_log.h"
#include "testing/ffi_test_support.h"

namespace velkor::host_calls {
namespace {

using namespace velkor::test;
using nlohmann::json;
using velkor::test::ScriptedReply;

// An empty group leaves the target unset, which the send handler answers with the missing-target
// error 1004 once every earlier check has passed. Empty msg_id and event_id make the send an
// active one.
v2::FfiRequest group_send(const std::string& bot, const std::string& group,
                          const std::string& msg_id = "", const std::string& event_id = "") {
  v2::FfiRequest request;
  auto* send = request.mutable_send_message();
  send->set_bot_id(bot);
  if (!group.empty()) send->mutable_target()->set_group_openid(group);
  send->set_text("hi");
  send->set_msg_id(msg_id);
  send->set_event_id(event_id);
  return request;
}

// The error of whichever response member answers; the top-level one when none does.
v2::FfiError error_of(const v2::FfiResponse& r) {
  // Each case names its expected kind member separately, yet compares code and message through
  // this one helper wherever they are carried.
  switch (r.result_case()) {
    case v2::FfiResponse::kSendMessage:
      return r.send_message().error();
    case v2::FfiResponse::kStreamSendMessage:
      return r.stream_send_message().error();
    case v2::FfiResponse::kUploadMedia:
      return r.upload_media().error();
    case v2::FfiResponse::kRecallMessage:
      return r.recall_message().error();
    case v2::FfiResponse::kKvGet:
      return r.kv_get().error();
    case v2::FfiResponse::kKvSet:
      return r.kv_set().error();
    case v2::FfiResponse::kKvDelete:
      return r.kv_delete().error();
    case v2::FfiResponse::kKvList:
      return r.kv_list().error();
    case v2::FfiResponse::kGuildCall:
      return r.guild_call().error();
    case v2::FfiResponse::kGroupCall:
      return r.group_call().error();
    case v2::FfiResponse::kCapCall:
      return r.cap_call().error();
    case v2::FfiResponse::kAiLayout:
      return r.ai_layout().error();
    case v2::FfiResponse::kAiChat:
      return r.ai_chat().error();
    case v2::FfiResponse::kToolList:
      return r.tool_list().error();
    case v2::FfiResponse::kToolCall:
      return r.tool_call().error();
    default:
      return r.error();
  }
}

class FfiDispatchTest : public FfiTest {
 protected:
  // Fetches only outbound rows, newest first. The limit of 100 is far above any count these tests
  // produce, and a failed query fails the test and yields an empty list.
  std::vector<store::MessageLogRecord> outbound_rows() {
    store::RecentEventsFilter filter;
    filter.direction = "out";
    filter.limit = 100;
    auto rows = store::query_recent_events(*store_, filter);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::MessageLogRecord>();
  }
  // Scripts a success for every POST to group G1, so sends there pass the platform and write a
  // "sent" row.
  void answer_group_sends(const json& reply = {{"id", "out1"}, {"timestamp", 1700000001}}) {
    fake_.on("POST", "/v2/groups/G1/messages", ScriptedReply::json(200, reply));
  }
};

// "bound" is bound to bot A only, "all" has an empty binding and "free" has none. Every request
// names bot B except the last case, which names the bound bot A.
TEST_F(FfiDispatchTest, GroupAndBotChecksAnswerInsideTheKindsResponse) {
  host_->bindings().set("bound", {"A"});
  host_->bindings().set("all", {});
  v2::FfiRequest upload;
  upload.mutable_upload_media()->set_bot_id("B");
  v2::FfiRequest recall;
  recall.mutable_recall_message()->set_bot_id("B");
  v2::FfiRequest guild;
  guild.mutable_guild_call()->set_bot_id("B");
  v2::FfiRequest group;
  group.mutable_group_call()->set_bot_id("B");
  v2::FfiRequest stream;
  stream.mutable_stream_send_message()->set_bot_id("B");
  v2::FfiRequest kv;
  kv.mutable_kv_get()->set_key("k");
  struct Case {
    std::string app;
    std::vector<std::string> groups;
    v2::FfiRequest request;
    v2::FfiResponse::ResultCase member;
    std::int32_t code;
    std::string message;
  };
  const Case cases[] = {
      // The group check comes before the bot check.
      {"bound",
       {},
       group_send("B", "G1"),
       v2::FfiResponse::kSendMessage,
       1201,
       "未声明 send 能力组（manifest.capabilities）"},
      {"bound",
       {"send"},
       group_send("B", "G1"),
       v2::FfiResponse::kSendMessage,
       1001,
       "机器人 B 未装配到本应用"},
      {"bound",
       {"send"},
       stream,
       v2::FfiResponse::kStreamSendMessage,
       1001,
       "机器人 B 未装配到本应用"},
      {"bound",
       {"send"},
       upload,
       v2::FfiResponse::kUploadMedia,
       1201,
       "未声明 media 能力组（manifest.capabilities）"},
      {"bound",
       {"send"},
       recall,
       v2::FfiResponse::kRecallMessage,
       1201,
       "未声明 recall 能力组（manifest.capabilities）"},
      {"bound",
       {"media", "recall"},
       recall,
       v2::FfiResponse::kRecallMessage,
       1001,
       "机器人 B 未装配到本应用"},
      {"bound",
       {"admin"},
       guild,
       v2::FfiResponse::kGuildCall,
       1201,
       "未声明 guild 能力组（manifest.capabilities）"},
      {"bound", {"guild"}, guild, v2::FfiResponse::kGuildCall, 1001, "机器人 B 未装配到本应用"},
      {"bound",
       {"guild"},
       group,
       v2::FfiResponse::kGroupCall,
       1201,
       "未声明 admin 能力组（manifest.capabilities）"},
      {"bound",
       {"KV"},
       kv,
       v2::FfiResponse::kKvGet,
       1201,
       "未声明 kv 能力组（manifest.capabilities）"},
      // Capability names match exactly; key-value requests have no bot check.
      {"bound", {"kv"}, kv, v2::FfiResponse::kKvGet, 0, ""},
      // No binding, or an empty one, allows every bot: the check passes and the quota runs.
      {"free", {"send"}, group_send("B", ""), v2::FfiResponse::kSendMessage, 1004, "缺少发送目标"},
      {"all", {"send"}, group_send("B", ""), v2::FfiResponse::kSendMessage, 1004, "缺少发送目标"},
      {"bound", {"send"}, group_send("A", ""), v2::FfiResponse::kSendMessage, 1004, "缺少发送目标"},
  };
  // Each case gets a fresh context with its own declared groups, so no case depends on what an
  // earlier one declared.
  for (const auto& c : cases) {
    const auto response = call(context_for(c.app, c.groups), c.request);
    SCOPED_TRACE(c.message);
    // The refusal lands in the kind's own member, never in the top-level error.
    EXPECT_EQ(response.result_case(), c.member);
    EXPECT_FALSE(response.has_error());
    const auto error = error_of(response);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), c.message);
    // Framework refusals carry source 2, against 1 for the platform errors in later tests. A
    // passing kv_get has code 0 and source 0.
    EXPECT_EQ(error.source(), c.code == 0 ? 0 : 2);
    // None of these codes is kErrRetryable, the only code ffi_error marks retryable.
    EXPECT_FALSE(error.retryable());
  }
  // Every case stops before the platform: it is refused at a check, answered from the key-value
  // store, or missing its target. So no request and no outbound row appear.
  EXPECT_EQ(fake_.requests().size(), 0u);
  EXPECT_TRUE(outbound_rows().empty());
}

TEST_F(FfiDispatchTest, BindingChangesApplyToTheNextRequest) {
  // The context is built once, before either binding, so the second result shows that bindings are
  // read per request rather than captured in the context.
  const HostApi api = context_for("app", {"send"});
  host_->bindings().set("app", {"B"});
  EXPECT_EQ(error_of(call(api, group_send("A", ""))).code(), 1001);
  host_->bindings().set("app", {"A"});
  EXPECT_EQ(error_of(call(api, group_send("A", ""))).code(), 1004);
}

TEST_F(FfiDispatchTest, ReplyCredentialChecks) {
  // Calls check_reply_credential directly, without the dispatcher; on success it returns the
  // msg_seq to send with.
  auto table = reply_credentials_over(credentials_);
  ActiveQuotaTable quota;
  auto send = [&](std::string msg_id, std::string event_id) {
    qqapi::SendMessageRequest request;
    request.bot_id = "A";
    request.target = qqapi::GroupTarget{"G1"};
    request.msg_id = std::move(msg_id);
    request.event_id = std::move(event_id);
    return check_reply_credential(*table, quota, request, clock_.now_ms());
  };
  // Four uses give msg_seq 1..4; the fifth is refused and the entry is gone.
  register_credential("A", "M1", 4);
  // Example: a credential with 4 uses answers 1, 2, 3 and 4 in turn. The fifth call is then
  // refused with 1101 and finds no entry left.
  for (std::int64_t seq = 1; seq <= 4; ++seq) {
    auto got = send("M1", "");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, seq);
  }
  auto fifth = send("M1", "");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().code(), 1101);
  EXPECT_EQ(fifth.error().message(), "被动凭证无效（过期/超次/不存在）");
  EXPECT_FALSE(credentials_->find("A", "M1"));

  // msg_id wins over event_id, even when only the event credential is valid.
  register_credential("A", "E1", 5);
  // The unknown msg_id decides the answer, so E1 is neither consulted nor spent and its uses stay
  // at 5.
  auto both = send("missing", "E1");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "被动凭证无效（过期/超次/不存在）");
  EXPECT_EQ(credentials_->find("A", "E1")->uses, 5);
  auto by_event = send("", "E1");
  ASSERT_TRUE(by_event);
  EXPECT_EQ(*by_event, 1);
  // A bad event id gets its own wording, distinct from the message-id refusal.
  auto bad_event = send("", "E2");
  ASSERT_FALSE(bad_event);
  EXPECT_EQ(bad_event.error().code(), 1101);
  EXPECT_EQ(bad_event.error().message(), "事件被动凭证无效（过期/超次/不存在）");

  // Credentials belong to one bot; one used at exactly its expiry is refused.
  register_credential("B", "M2", 5, 1000);
  // M2 registered for bot B cannot serve a send by bot A.
  EXPECT_FALSE(send("M2", ""));
  register_credential("A", "M2", 5, 1000);
  // Registered with 1000 as the last argument: at 999 ms the credential still answers, and at 1000
  // ms it is refused and removed.
  clock_.advance(999);
  EXPECT_TRUE(send("M2", ""));
  clock_.advance(1);
  EXPECT_FALSE(send("M2", ""));
  EXPECT_FALSE(credentials_->find("A", "M2"));
}

TEST_F(FfiDispatchTest, ActiveQuotaWindows) {
  struct Case {
    qqapi::SendTarget target;
    int limit;
    std::int64_t window_ms;
  };
  // Each scene has its own limit and window: 20 per minute for single and group chats, 5 per
  // second in channels, 2 per day in direct messages.
  const Case cases[] = {
      {{qqapi::MessageScene::kC2c, "U1"}, 20, 60000},
      {{qqapi::MessageScene::kGroup, "G1"}, 20, 60000},
      {{qqapi::MessageScene::kChannel, "C1"}, 5, 1000},
      {{qqapi::MessageScene::kDirect, "D1"}, 2, 86400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.id);
    // A fresh table per case keeps the scenes from sharing counts.
    ActiveQuotaTable quota;
    const std::int64_t start = kStartMs;
    // Sends alternate between start and start+1, so the window opens at the first send and later
    // sends inside it do not move it. Example for the channel case: five sends fill it, and a
    // sixth at start+999 is still refused.
    for (int i = 0; i < c.limit; ++i) EXPECT_TRUE(quota.try_count("A", c.target, start + i % 2));
    // Full until the window has elapsed since its start, with nothing counted meanwhile.
    EXPECT_FALSE(quota.try_count("A", c.target, start + c.window_ms - 1));
    // Another target, another bot: windows of their own.
    EXPECT_TRUE(quota.try_count("A", {c.target.scene, "other"}, start));
    EXPECT_TRUE(quota.try_count("B", c.target, start));
    // A new window starts at the first send after the old one elapsed, and counts it.
    const std::int64_t next = start + c.window_ms;
    // Example for the group case: at start+60000 the old window has elapsed, so all 20 sends pass,
    // and a 21st at start+119999 is refused.
    for (int i = 0; i < c.limit; ++i) EXPECT_TRUE(quota.try_count("A", c.target, next));
    EXPECT_FALSE(quota.try_count("A", c.target, next + c.window_ms - 1));
  }
}

// An app may send to ever new targets: the windows that have elapsed do not pile up, while the
// windows still running keep counting.
TEST_F(FfiDispatchTest, ElapsedQuotaWindowsDoNotPileUp) {
  // 2000 single-chat targets each minute for 10 minutes make 20000 windows of 60000 ms. The bound
  // of 6000 entries is met only if elapsed windows are dropped as time moves on.
  ActiveQuotaTable quota;
  constexpr int kTargets = 2000;
  constexpr int kMinutes = 10;
  const qqapi::SendTarget kept{qqapi::MessageScene::kDirect, "D1"};  // a window of 24 h
  // Two sends fill the direct-message target's daily quota at the start.
  ASSERT_TRUE(quota.try_count("A", kept, kStartMs));
  ASSERT_TRUE(quota.try_count("A", kept, kStartMs));
  for (int minute = 0; minute < kMinutes; ++minute) {
    const std::int64_t now = kStartMs + minute * std::int64_t{60000};
    for (int i = 0; i < kTargets; ++i) {
      const std::string id = "U" + std::to_string(minute) + "-" + std::to_string(i);
      ASSERT_TRUE(quota.try_count("A", {qqapi::MessageScene::kC2c, id}, now)) << id;
    }
  }
  // At most a few minutes' worth of windows, not all ten.
  EXPECT_LT(quota.size(), std::size_t{3 * kTargets});
  // Ten minutes later that window is still running, so pruning kept it and it still refuses.
  EXPECT_FALSE(quota.try_count("A", kept, kStartMs + kMinutes * std::int64_t{60000}));
}

TEST_F(FfiDispatchTest, RefusedActiveSendsCountNothingAndWriteNoRow) {
  const HostApi api = context_for("app", {"send"});
  answer_group_sends();
  // The group quota is 20 per minute, so exactly these 20 active sends pass.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(error_of(call(api, group_send("A", "G1"))).code(), 0);
  // The platform saw every send without msg_seq.
  for (const auto& r : fake_.requests_to("POST", "/v2/groups/G1/messages")) {
    // Active sends carry neither msg_id nor msg_seq, since they name no credential.
    EXPECT_FALSE(r.json().contains("msg_seq"));
    EXPECT_FALSE(r.json().contains("msg_id"));
  }
  // The 21st send in the same minute finds the window full.
  const auto full = error_of(call(api, group_send("A", "G1")));
  EXPECT_EQ(full.code(), 1102);
  EXPECT_EQ(full.message(), "主动消息配额已满（稍后再试）");
  // The quota is shared by every app.
  EXPECT_EQ(error_of(call(context_for("other", {"send"}), group_send("A", "G1"))).code(), 1102);
  // Another app with the same bot and target was refused too, so the count is keyed by bot and
  // target, not by app. Neither refused send reached the platform or wrote a row.
  EXPECT_EQ(fake_.count("POST", "/v2/groups/G1/messages"), 20u);
  EXPECT_EQ(outbound_rows().size(), 20u);
  // After a full window of 60000 ms, the next send opens a new window and passes.
  clock_.advance(60000);
  EXPECT_EQ(error_of(call(api, group_send("A", "G1"))).code(), 0);
}

// 12 threads race for a credential with 3 uses. Exactly 3 sends are accepted, the other 9 are
// refused with 1101, and no sequence number is handed out twice.
TEST_F(FfiDispatchTest, ThreadsRaceForTheLastCredentialUse) {
  const HostApi api = context_for("app", {"send"});
  answer_group_sends();
  constexpr int kUses = 3;
  constexpr int kThreads = 12;
  register_credential("A", "M1", kUses);
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      const auto code = error_of(call(api, group_send("A", "G1", "M1"))).code();
      if (code == 0) accepted.fetch_add(1);
      if (code == 1101) refused.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kUses);
  EXPECT_EQ(refused.load(), kThreads - kUses);
  // Each use went out with its own sequence number.
  std::multiset<int> seqs;
  for (const auto& r : fake_.requests_to("POST", "/v2/groups/G1/messages")) {
    // A send without msg_seq would count as 0 here and break the comparison.
    seqs.insert(r.json().value("msg_seq", 0));
  }
  EXPECT_EQ(seqs, (std::multiset<int>{1, 2, 3}));
}

// Sends with no credential fall to the active quota. 8 threads times 10 tries make 80 attempts on
// a user target whose limit is 20, and with the clock fixed at kStartMs exactly 20 must be
// counted.
TEST_F(FfiDispatchTest, ThreadsRacingForTheLastQuotaSlotNeverOvershoot) {
  auto table = reply_credentials_over(credentials_);
  ActiveQuotaTable quota;
  std::atomic<int> counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      qqapi::SendMessageRequest request;
      request.bot_id = "A";
      request.target = qqapi::UserTarget{"U1"};
      for (int i = 0; i < 10; ++i) {
        if (check_reply_credential(*table, quota, request, kStartMs)) counted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counted.load(), 20);
}

TEST_F(FfiDispatchTest, SendsWriteOutboundRows) {
  const HostApi api = context_for("app", {"send"});
  // G1 answers success with a ref_idx, G2 answers with a body the handler reports as held for
  // audit, and G3 answers a platform error with a trace id.
  fake_.on(
      "POST", "/v2/groups/G1/messages",
      ScriptedReply::json(
          200, {{"id", "out1"}, {"timestamp", 1700000001}, {"ext_info", {{"ref_idx", "R1"}}}}));
  fake_.on("POST", "/v2/groups/G2/messages",
           ScriptedReply::json(200, {{"code", 304023},
                                     {"message", "审核中"},
                                     {"data", {{"message_audit", {{"audit_id", "AU1"}}}}}}));
  fake_.on("POST", "/v2/groups/G3/messages",
           ScriptedReply::json(400, {{"code", 11241}, {"message", "bad"}, {"trace_id", "T1"}}));
  // Each send below gets its own credential, so none is refused for lack of uses.
  register_credential("A", "M1", 5);
  register_credential("A", "M2", 5);
  register_credential("A", "M3", 5);
  register_credential("A", "M4", 5);

  // A passive reply: msg_id and msg_seq on the wire, a "sent" row correlated with the message.
  auto sent = call(api, group_send("A", "G1", "M1"));
  ASSERT_EQ(sent.result_case(), v2::FfiResponse::kSendMessage);
  EXPECT_FALSE(sent.send_message().has_error());
  EXPECT_EQ(sent.send_message().result().message_id(), "out1");
  EXPECT_EQ(sent.send_message().result().timestamp(), 1700000001);
  EXPECT_EQ(sent.send_message().result().ref_idx(), "R1");
  const auto wire = fake_.requests_to("POST", "/v2/groups/G1/messages").at(0).json();
  EXPECT_EQ(wire.value("msg_id", ""), "M1");
  // The first use of a fresh credential gives msg_seq 1.
  EXPECT_EQ(wire.value("msg_seq", 0), 1);
  EXPECT_EQ(wire.value("content", ""), "hi");

  // Held for content audit: a "pending" row with the audit id.
  auto pending = call(api, group_send("A", "G2", "M2"));
  // An audit hold is not an error: the result reports it, with no message id yet.
  EXPECT_TRUE(pending.send_message().result().audit_pending());
  EXPECT_EQ(pending.send_message().result().audit_id(), "AU1");
  EXPECT_EQ(pending.send_message().result().message_id(), "");

  // A platform failure: the error passes through, an "error" row and an ERROR record.
  auto failed = call(api, group_send("A", "G3", "M3"));
  // The platform's code, message and trace id pass through unchanged.
  const auto& error = failed.send_message().error();
  EXPECT_EQ(error.code(), 11241);
  EXPECT_EQ(error.message(), "bad");
  EXPECT_EQ(error.trace_id(), "T1");
  // Source 1 marks an error that came from the platform.
  EXPECT_EQ(error.source(), 1);

  // A passive send without a target uses a credential, then fails with a row of unknown scene.
  auto untargeted = call(api, group_send("A", "", "M4"));
  EXPECT_EQ(untargeted.send_message().error().code(), 1004);
  EXPECT_EQ(untargeted.send_message().error().message(), "缺少发送目标");
  // The credential use is spent before the target check refuses the send, so uses drop from 5 to
  // 4.
  EXPECT_EQ(credentials_->find("A", "M4")->uses, 4);

  auto rows = outbound_rows();
  ASSERT_EQ(rows.size(), 4u);
  // The query returns newest first.
  std::reverse(rows.begin(), rows.end());  // oldest first
  const store::MessageLogRecord want[] = {
      {0, "A", "app", "out", "group", "G1", "sent", std::nullopt, "M1", std::nullopt},
      {0, "A", "app", "out", "group", "G2", "pending", "等待 QQ 内容审核", "M2", "AU1"},
      {0, "A", "app", "out", "group", "G3", "error", "平台错误 code=11241: bad (trace_id=T1)", "M3",
       std::nullopt},
      {0, "A", "app", "out", "unknown", "", "error", "框架错误 code=1004: 缺少发送目标 (trace_id=)",
       "M4", std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Timestamps depend on the clock, so they are zeroed before whole rows are compared.
    rows[i].ts = 0;
    EXPECT_EQ(rows[i], want[i]) << i;
  }
  const auto errors = log_->with_message("出站回复失败: 平台错误 code=11241: bad (trace_id=T1)");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "velkor_host::ffi_impl");
  EXPECT_EQ(errors[0].level, log::Level::kError);
  EXPECT_EQ(errors[0].field("app"), "app");
  // The bot id is masked in the log record, while app, scene and target appear as sent.
  EXPECT_EQ(errors[0].field("bot"), "****");
  EXPECT_EQ(errors[0].field("scene"), "group");
  EXPECT_EQ(errors[0].field("target"), "G3");
}

TEST_F(FfiDispatchTest, StreamChunksReuseTheFirstChunksCredential) {
  const HostApi api = context_for("app", {"send"});
  const std::string path = "/v2/users/U1/stream_messages";
  fake_.on("POST", path, ScriptedReply::json(200, {{"id", "S1"}, {"timestamp", 5}}));
  register_credential("A", "M1", 4);
  auto chunk = [&](int index, std::string stream_id, std::string msg_id, int state) {
    v2::FfiRequest request;
    auto* s = request.mutable_stream_send_message();
    s->set_bot_id("A");
    s->mutable_target()->set_user_openid("U1");
    s->set_index(index);
    s->set_content("part");
    s->set_stream_msg_id(std::move(stream_id));
    s->set_msg_id(std::move(msg_id));
    s->set_input_state(state);
    return call(api, request);
  };
  // The first chunk spends one use of M1, taking it from 4 to 3, and gets msg_seq 1. The stream id
  // S1 returned by the platform keys the stored msg_id and seq.
  auto first = chunk(0, "", "M1", 1);
  ASSERT_FALSE(first.stream_send_message().has_error())
      << first.stream_send_message().error().message();
  EXPECT_EQ(first.stream_send_message().result().message_id(), "S1");
  // The second chunk names the stream only and goes out with the first chunk's msg_id and seq.
  chunk(1, "S1", "", 1);
  // The last chunk removes the entry; a later one goes out without a sequence number.
  chunk(2, "S1", "", 10);
  chunk(3, "S1", "", 1);
  const auto sent = fake_.requests_to("POST", path);
  ASSERT_EQ(sent.size(), 4u);
  // Chunks 1 and 2 reuse M1 and seq 1 without spending another use, which is why uses end at 3.
  // Chunk 2's input_state of 10 ends the stream.
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(sent[i].json().value("msg_id", ""), "M1") << i;
    EXPECT_EQ(sent[i].json().value("msg_seq", 0), 1) << i;
  }
  // Chunk 3 came after the stream ended, so it carries no sequence number.
  EXPECT_FALSE(sent[3].json().contains("msg_seq"));
  EXPECT_EQ(credentials_->find("A", "M1")->uses, 3);

  // Without any id nothing is stored and continuations carry no sequence number.
  fake_.clear_requests();
  // A first chunk with no msg_id stores nothing, and chunk 2 above already removed the S1 entry,
  // so the continuation finds none.
  chunk(0, "", "", 1);
  chunk(1, "S1", "", 1);
  for (const auto& r : fake_.requests_to("POST", path)) EXPECT_FALSE(r.json().contains("msg_seq"));

  // A group target takes a credential use, then fails: stream chunks are for single chats.
  v2::FfiRequest group;
  auto* g = group.mutable_stream_send_message();
  g->set_bot_id("A");
  g->mutable_target()->set_group_openid("G1");
  g->set_msg_id("M1");
  // Uses drop from 3 to 2 before the scene check refuses the group target.
  const auto refused = call(api, group).stream_send_message().error();
  EXPECT_EQ(refused.code(), 1004);
  EXPECT_EQ(refused.message(), "流式分片仅支持单聊场景（官方限制）");
  EXPECT_EQ(credentials_->find("A", "M1")->uses, 2);
  // An unknown first-chunk credential is refused with the message-id wording.
  g->set_msg_id("nope");
  // With a user target the scene check passes, so the unknown msg_id is what gets refused.
  g->mutable_target()->set_user_openid("U1");
  EXPECT_EQ(call(api, group).stream_send_message().error().message(),
            "被动凭证无效（过期/超次/不存在）");
  // Stream chunks write no outbound rows, unlike the plain sends above.
  EXPECT_TRUE(outbound_rows().empty());
}

TEST_F(FfiDispatchTest, UploadRecallGuildAndGroupCallsReachThePlatform) {
  // The app declares all four groups, so each call below gets past the capability check.
  const HostApi api = context_for("app", {"media", "recall", "guild", "admin"});
  fake_.on("POST", "/v2/users/U1/files",
           ScriptedReply::json(200, {{"file_uuid", "F1"}, {"ttl", 60}, {"file_info", "INFO"}}));
  fake_.on("DELETE", "/v2/groups/G1/messages/MX", ScriptedReply::json(200, json::object()));
  fake_.on("GET", "/guilds/g1", ScriptedReply::json(200, {{"name", "guild"}, {"id", "g1"}}));
  fake_.on("GET", "/guilds/g2", ScriptedReply::json(404, {{"code", 10001}, {"message", "none"}}));

  v2::FfiRequest upload;
  auto* u = upload.mutable_upload_media();
  u->set_bot_id("A");
  u->mutable_target()->set_user_openid("U1");
  u->set_file_type(1);
  u->set_url("http://127.0.0.1/x.png");
  const auto uploaded = call(api, upload).upload_media();
  EXPECT_FALSE(uploaded.has_error());
  EXPECT_EQ(uploaded.result().file_info(), "INFO");
  EXPECT_EQ(uploaded.result().ttl(), 60);

  v2::FfiRequest recall;
  auto* r = recall.mutable_recall_message();
  r->set_bot_id("A");
  r->mutable_target()->set_group_openid("G1");
  r->set_message_id("MX");
  const auto recalled = call(api, recall);
  EXPECT_EQ(recalled.result_case(), v2::FfiResponse::kRecallMessage);
  EXPECT_FALSE(recalled.recall_message().has_error());
  EXPECT_EQ(fake_.count("DELETE", "/v2/groups/G1/messages/MX"), 1u);

  v2::FfiRequest guild;
  auto* gc = guild.mutable_guild_call();
  gc->set_bot_id("A");
  gc->set_op("guild.get");
  gc->set_guild_id("g1");
  // The data comes back with keys sorted, id before name, whatever order the scripted reply used.
  EXPECT_EQ(call(api, guild).guild_call().data(), R"({"id":"g1","name":"guild"})");
  gc->set_guild_id("g2");
  // A platform 404 leaves data empty and passes the platform's code through with source 1.
  const auto missing = call(api, guild).guild_call();
  EXPECT_EQ(missing.data(), "");
  EXPECT_EQ(missing.error().code(), 10001);
  EXPECT_EQ(missing.error().source(), 1);
  // A payload that is not UTF-8: the parser's description quoting it reaches the app as UTF-8.
  gc->set_op("channel.create");
  // The 0xff byte makes the payload invalid UTF-8 and invalid JSON. The parser's message quoting
  // it must reach the app converted to UTF-8.
  gc->set_payload("{\"name\": \"\xff\"}");
  const auto bad_payload = call(api, guild).guild_call().error();
  EXPECT_EQ(bad_payload.code(), 1004);
  EXPECT_TRUE(bad_payload.message().starts_with("payload 非合法 JSON: ")) << bad_payload.message();
  EXPECT_TRUE(core::is_valid_utf8(bad_payload.message())) << bad_payload.message();

  v2::FfiRequest group;
  auto* grc = group.mutable_group_call();
  grc->set_bot_id("A");
  // An unknown operation is refused before any platform call, so nothing is scripted for it.
  grc->set_op("no.such.op");
  const auto unknown = call(api, group).group_call().error();
  EXPECT_EQ(unknown.code(), 1004);
  EXPECT_EQ(unknown.message(), "未知群管理操作: no.such.op");
  // Upload, recall and management calls write no outbound rows.
  EXPECT_TRUE(outbound_rows().empty());
}

}  // namespace
}  // namespace velkor::host_calls
