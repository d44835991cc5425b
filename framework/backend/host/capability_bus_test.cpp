// Calls between apps through the UI-action export of real test apps: the JSON exchange, the
// tools registry, the request checks of capability, tool and AI calls, and nested calls.
#include "host/capability_bus.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "testing/ffi_test_support.h"

namespace velkor::host {
namespace {

using namespace velkor::test;

// JSON string of `text` for the scripted test app (only " and \ need escaping there).
std::string script(std::string_view text) {
  // Wraps text in quotes, escaping only quote and backslash; script("rc:5") and
  // script("size:1048576") are how the cases below make the scripted app return 5 or a
  // 1048576-byte reply.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, lower-case digits, so byte 0xAB becomes "ab" and each byte takes exactly
    // two characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Reads two characters per byte; an odd trailing character is ignored, and each pair is parsed
  // as base 16.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class CapabilityBusTest : public FfiTest {
 protected:
  // Counts how often the app's UI-action export has run, read through the controls of its library
  // file; -1 when those controls cannot be opened.
  int ui_calls(const std::string& app) {
    AppControls controls(root_ / "apps" / app / (app + ".so"));
    return controls.ok() ? controls.count(TEST_APP_UI_CALLS) : -1;
  }
  // Sends a capability request through the same FFI entry an app uses and returns just the
  // cap_call part of the response.
  v2::CapCallResponse cap(const HostApi& api, std::string app, std::string action,
                          std::string payload) {
    v2::FfiRequest r;
    r.mutable_cap_call()->set_app(std::move(app));
    r.mutable_cap_call()->set_action(std::move(action));
    r.mutable_cap_call()->set_payload(std::move(payload));
    return call(api, r).cap_call();
  }
  v2::ToolCallResponse tool(const HostApi& api, std::string name, std::string arguments) {
    v2::FfiRequest r;
    r.mutable_tool_call()->set_name(std::move(name));
    r.mutable_tool_call()->set_arguments(std::move(arguments));
    return call(api, r).tool_call();
  }
};

// One case per outcome of call_app_ui_action, including a reply of exactly kUiReplyCapacity bytes
// and one byte over.
TEST_F(CapabilityBusTest, UiActionExchange) {
  load("echo", "echo");
  load("scripted", "scripted");
  load("no_ui", "no_ui");
  load("crashy", "crash_ui");
  load("gone", "echo");
  // Unloaded after loading, so "gone" is still found by name but has no library and takes the
  // not-loaded path.
  ASSERT_TRUE(unload_app(*host_, "gone"));
  // Builds a request whose data is spliced in as raw JSON text, so scripted cases can pass a
  // quoted directive.
  auto request = [](std::string_view data) {
    return std::string(R"({"action":"x","data":)") + std::string(data) + "}";
  };
  struct Case {
    std::string app;
    std::string data;
    std::expected<std::string, std::string> want;
  };
  // The reply at the exact capacity must come back whole, byte for byte.
  const std::string exact = std::string(1048576, ' ');
  const Case cases[] = {
      {"echo", "1", R"({"ok":true,"data":{"action":"x","data":1}})"},
      {"nobody", "1", std::unexpected("应用 nobody 不存在")},
      {"gone", "1", std::unexpected("应用 gone 未加载")},
      {"no_ui", "1",
       std::unexpected("应用 no_ui 未处理设置面板动作（缺少 velkor_app_on_ui_action 导出）")},
      {"crashy", "1", std::unexpected("应用 crashy 面板动作处理崩溃 code=0xc0000005")},
      {"scripted", script("rc:5"), std::unexpected("应用 scripted 面板动作处理崩溃 code=0x5")},
      {"scripted", script("size:1048576"), exact},
      {"scripted", script("size:1048577"),
       std::unexpected("应用 scripted 面板响应过大（1048577 字节 > 1MB 上限）")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_->call_app_ui_action(c.app, request(c.data)), c.want) << c.app << " " << c.data;
  }
  // A crash in the export leaves the app running.
  EXPECT_EQ(host_->find_app("crashy")->status(), AppStatus::running());
}

// The scripted app answers with the given text as is, so each case drives one branch of the reply
// check in invoke_app_action.
TEST_F(CapabilityBusTest, ActionRepliesBecomeDataOrErrors) {
  load("echo", "echo");
  load("scripted", "scripted");
  struct Case {
    std::string reply;  // what the scripted app answers
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"b":[1,2],"a":"x"}})", R"({"a":"x","b":[1,2]})"},
      {R"({"ok":true})", "null"},
      {R"({"ok":false})", std::unexpected("scripted: 被调方处理失败")},
      {R"({"ok":false,"error":"boom"})", std::unexpected("scripted: boom")},
      {R"({"ok":false,"error":7})", std::unexpected("scripted: 被调方处理失败")},
      {R"({"ok":"true","data":1})", std::unexpected("scripted: 被调方处理失败")},
      {R"([true])", std::unexpected("scripted: 被调方处理失败")},
  };
  for (const auto& c : cases) {
    // The action and target are fixed; only the reply varies, so the error prefix is always the
    // target name scripted.
    EXPECT_EQ(host_->invoke_app_action("scripted", "act", script(c.reply)), c.want) << c.reply;
  }
  // Replies that are not JSON, or nest without end, are refused with the parser's text.
  for (std::string reply : {std::string(), std::string("{\"ok\":"), std::string(100000, '[')}) {
    auto got = host_->invoke_app_action("scripted", "act", script(reply));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("应用 scripted 回包非 JSON: ")) << got.error();
  }

  // The target sees "cap:<action>" and the payload as JSON, or null for an empty payload.
  EXPECT_EQ(host_->invoke_app_action("echo", "ping", ""), R"({"action":"cap:ping","data":null})");
  // The echo reply shows the payload parsed and written back compactly with keys sorted, the
  // surrounding spaces gone.
  EXPECT_EQ(host_->invoke_app_action("echo", "ping", R"( {"z":1,"a":[]} )"),
            R"({"action":"cap:ping","data":{"a":[],"z":1}})");
  // Counting echo's UI calls before and after shows the malformed payload was refused without
  // running the export.
  const int before = ui_calls("echo");
  auto bad = host_->invoke_app_action("echo", "ping", "{nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("payload 非合法 JSON: ")) << bad.error();
  EXPECT_EQ(ui_calls("echo"), before);  // never reached the target
}

TEST_F(CapabilityBusTest, ToolsRegistryCalls) {
  // owner declares zeta before alpha; the list must still come back sorted by name, with
  // parameters as compact JSON text and an empty string when none were declared.
  load("owner", "echo",
       R"(, "tools": [{"name": "zeta", "description": "last"},
                      {"name": "alpha", "description": "first", "parameters": {"type": "object"}}])");
  // second also declares alpha, yet the expected list holds only owner's alpha, so the later
  // duplicate is not listed.
  load("second", "echo", R"(, "tools": [{"name": "alpha", "description": "taken"}])");
  const std::vector<ToolInfo> want = {
      {"alpha", "owner", "first", R"({"type":"object"})"},
      {"zeta", "owner", "last", ""},
  };
  EXPECT_EQ(host_->list_app_tools(), want);

  // Echo returns the request it received, showing the tool name became cap:t_alpha and the
  // arguments became the data.
  EXPECT_EQ(host_->call_app_tool("second", "alpha", "[1]"),
            R"({"action":"cap:t_alpha","data":[1]})");
  const int before = ui_calls("owner");
  auto self = host_->call_app_tool("owner", "alpha", "");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), core::Error::refused("不允许自调用（应用不能调用自己注册的工具 alpha）"));
  EXPECT_EQ(ui_calls("owner"), before);

  // After the owner is unloaded its tools vanish, and second's own declaration of alpha does not
  // take the name over.
  ASSERT_TRUE(unload_app(*host_, "owner"));
  auto gone = host_->call_app_tool("second", "alpha", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), core::Error::not_found("工具未注册: alpha（不存在或提供方已卸载）"));
  EXPECT_TRUE(host_->list_app_tools().empty());
}

// Runs requests from the echo app's context and checks the code, message, data and source of each
// answer.
TEST_F(CapabilityBusTest, CapabilityAndToolRequestChecks) {
  load("echo", "echo", R"(, "tools": [{"name": "mine", "description": "d"}])");
  load("other", "echo", R"(, "tools": [{"name": "theirs", "description": "d"}])");
  const HostApi api = context_for("echo", {});
  // Sixty-four CJK characters take three bytes each, 192 bytes in all; the action limit counts
  // characters, so 64 pass and 65 fail.
  const std::string chinese64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string app, action, payload;
    std::int32_t code;
    std::string message;  // data of a success
  };
  // Names are trimmed first, the ideographic space U+3000 included, so blank names fail and " echo
  // " is the caller itself. The payload limit is 262144 bytes: 262145 is refused, while "1" plus
  // 262143 spaces passes and arrives as the JSON value 1.
  const Case cases[] = {
      {"  ", "ping", "", 1004, "缺少目标应用名或能力动作名"},
      {"other", " \u3000", "", 1004, "缺少目标应用名或能力动作名"},
      // Self-calls are refused before the payload size is looked at.
      {" echo ", "ping", std::string(300000, ' '), 1004, "不允许自调用（应用不能调用自己的能力）"},
      {"other", "cap:ping", "", 1004, "能力动作名非法（勿含 cap: 前缀，≤64 字符）"},
      {"other", chinese64 + "字", "", 1004, "能力动作名非法（勿含 cap: 前缀，≤64 字符）"},
      {"other", std::string(65, 'a'), "", 1004, "能力动作名非法（勿含 cap: 前缀，≤64 字符）"},
      {"other", "ping", std::string(262145, ' '), 1004, "payload 超限（≤256KB）"},
      {"other", "ping", "1" + std::string(262143, ' '), 0, R"({"action":"cap:ping","data":1})"},
      {"other", " " + chinese64 + " ", "", 0,
       R"({"action":"cap:)" + chinese64 + R"(","data":null})"},
      {"nobody", "ping", "", 1301, "应用 nobody 不存在"},
  };
  for (const auto& c : cases) {
    const auto r = cap(api, c.app, c.action, c.payload);
    SCOPED_TRACE(c.message);
    // Successes carry code 0 and the reply as data; refusals carry empty data and source 2.
    EXPECT_EQ(r.error().code(), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.data(), c.message);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.data(), "");
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().source(), 2);
    }
  }
  // The JSON reader's own description of the fault follows the text.
  const auto bad_payload = cap(api, "other", "ping", "{");
  EXPECT_EQ(bad_payload.error().code(), 1301);
  EXPECT_TRUE(bad_payload.error().message().starts_with("payload 非合法 JSON: "))
      << bad_payload.error().message();
  // Bytes that are not UTF-8 in the payload or the arguments: the description quotes them, and
  // the answer's texts stay UTF-8 (replacement characters) so that the app can decode it.
  for (const auto& [payload, is_tool] :
       {std::pair{std::string("\"\xff\xfe\""), false}, std::pair{std::string("[\xc3"), true}}) {
    const std::string message = is_tool ? tool(api, "theirs", payload).error().message()
                                        : cap(api, "other", "ping", payload).error().message();
    SCOPED_TRACE(message);
    EXPECT_TRUE(message.starts_with("payload 非合法 JSON: "));
    EXPECT_TRUE(core::is_valid_utf8(message));
    EXPECT_NE(message.find("\uFFFD"), std::string::npos);
  }

  struct ToolCase {
    std::string name, arguments;
    std::int32_t code;
    std::string message;
  };
  // Tool names are trimmed and limited to 64 characters, and arguments to 262144 bytes; an unknown
  // tool answers 1303, a self-call 1301 with the bus's refusal text.
  const ToolCase tools[] = {
      {" ", "", 1004, "工具名非法（非空，≤64 字符）"},
      {std::string(65, 't'), "", 1004, "工具名非法（非空，≤64 字符）"},
      {"theirs", std::string(262145, ' '), 1004, "入参超限（≤256KB）"},
      {"nobody", "", 1303, "工具未注册: nobody（不存在或提供方已卸载）"},
      {"mine", "", 1301, "不允许自调用（应用不能调用自己注册的工具 mine）"},
      {" theirs ", "", 0, R"({"action":"cap:t_theirs","data":null})"},
  };
  for (const auto& c : tools) {
    const auto r = tool(api, c.name, c.arguments);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.ok(), c.code == 0);
    EXPECT_EQ(c.code == 0 ? r.data() : r.error().message(), c.message);
  }
  // The list request reaches both apps' tools, sorted by name, so mine comes before theirs, which
  // belongs to other.
  v2::FfiRequest list;
  list.mutable_tool_list();
  const auto listed = call(api, list).tool_list();
  ASSERT_EQ(listed.tools_size(), 2);
  EXPECT_EQ(listed.tools(0).name(), "mine");
  EXPECT_EQ(listed.tools(1).owner(), "other");
}

// The host is destroyed when the inner scope ends while api lives on; each bus request then
// answers 1301 with the closed-bus text, and the list answer keeps its tool_list result case.
TEST_F(CapabilityBusTest, WithoutTheHostTheBusIsGone) {
  HostApi api;
  {
    auto host = make_host(host_calls::kHostCallTimeout);
    api = context_for("app", {}, host);
  }
  v2::FfiRequest list;
  list.mutable_tool_list();
  const auto listed = call(api, list);
  EXPECT_EQ(listed.result_case(), v2::FfiResponse::kToolList);
  EXPECT_EQ(listed.tool_list().error().code(), 1301);
  EXPECT_EQ(listed.tool_list().error().message(), "能力总线不可用（宿主已关闭）");
  EXPECT_EQ(cap(api, "other", "ping", "").error().message(), "能力总线不可用（宿主已关闭）");
  EXPECT_EQ(tool(api, "t", "").error().message(), "能力总线不可用（宿主已关闭）");
}

// capability -> tool -> capability -> ... : each hop is an app that passes the next request on
// from inside its UI-action export, so every hop holds a thread while it waits.
TEST_F(CapabilityBusTest, NestedCallsDoNotDeadlock) {
  // Eight relay apps, each also registered as tool hop<i>, so the chain alternates capability and
  // tool hops.
  constexpr int kHops = 8;
  for (int i = 0; i < kHops; ++i) {
    load("relay" + std::to_string(i), "relay",
         R"(, "tools": [{"name": "hop)" + std::to_string(i) + R"(", "description": "d"}])");
  }
  load("echo", "echo");
  // Innermost first: hop i asks relay i (as a capability for even i, as tool hop i for odd i).
  v2::FfiRequest request;
  request.mutable_cap_call()->set_app("echo");
  request.mutable_cap_call()->set_action("end");
  for (int i = kHops - 1; i >= 0; --i) {
    // The encoded request bytes are hex-encoded and quoted so they travel as a JSON string
    // payload.
    const std::string data = "\"" + hex(*proto::encode(request)) + "\"";
    v2::FfiRequest outer;
    if (i % 2 == 0) {
      outer.mutable_cap_call()->set_app("relay" + std::to_string(i));
      outer.mutable_cap_call()->set_action("hop");
      outer.mutable_cap_call()->set_payload(data);
    } else {
      outer.mutable_tool_call()->set_name("hop" + std::to_string(i));
      outer.mutable_tool_call()->set_arguments(data);
    }
    request = std::move(outer);
  }
  const HostApi api = context_for("caller", {});
  // A hop that waited for ever would end with the host call's time limit instead of an answer.
  v2::FfiResponse response = call(api, request);
  // Unwrap each hop's answer: ok, with the next hop's encoded response as its data.
  for (int i = 0; i < kHops; ++i) {
    const bool is_cap = i % 2 == 0;
    SCOPED_TRACE(i);
    ASSERT_EQ(response.result_case(),
              is_cap ? v2::FfiResponse::kCapCall : v2::FfiResponse::kToolCall);
    const bool ok = is_cap ? response.cap_call().ok() : response.tool_call().ok();
    const std::string& data = is_cap ? response.cap_call().data() : response.tool_call().data();
    ASSERT_TRUE(ok) << (is_cap ? response.cap_call().error().message()
                               : response.tool_call().error().message());
    ASSERT_GE(data.size(), 2u);
    auto inner = proto::decode<v2::FfiResponse>(unhex(data.substr(1, data.size() - 2)));
    ASSERT_TRUE(inner);
    response = *inner;
  }
  EXPECT_TRUE(response.cap_call().ok());
  // The innermost answer is echo's reply to cap:end with null data, reached through all eight
  // hops.
  EXPECT_EQ(response.cap_call().data(), R"({"action":"cap:end","data":null})");
}

// Fixture that builds layout and chat requests; relay_ is a test relay that the tests install on
// the host, and api_ is a context for an app named app.
class AiRequestTest : public FfiTest {
 protected:
  static v2::FfiRequest layout(std::string content, std::string style = "") {
    v2::FfiRequest r;
    r.mutable_ai_layout()->set_content(std::move(content));
    r.mutable_ai_layout()->set_style_hint(std::move(style));
    return r;
  }
  static v2::FfiRequest chat(std::vector<std::pair<std::string, std::string>> messages,
                             std::int32_t max_tokens = 0) {
    v2::FfiRequest r;
    for (auto& [role, content] : messages) {
      auto* m = r.mutable_ai_chat()->add_messages();
      m->set_role(role);
      m->set_content(content);
    }
    r.mutable_ai_chat()->set_max_tokens(max_tokens);
    return r;
  }
  static std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

  std::shared_ptr<TestRelay> relay_ = std::make_shared<TestRelay>();
  HostApi api_ = context_for("app", {});
};

// No relay installed: both AI requests answer 1302 even with empty input, so this check comes
// before the content checks.
TEST_F(AiRequestTest, WithoutARelayAiRequestsAnswer1302First) {
  const auto l = call(api_, layout("")).ai_layout();
  EXPECT_EQ(l.error().code(), 1302);
  EXPECT_EQ(l.error().message(), "AI 排版未启用（框架未登录平台）");
  const auto c = call(api_, chat({})).ai_chat();
  EXPECT_EQ(c.error().code(), 1302);
  EXPECT_EQ(c.error().message(), "AI 问答未启用（框架未登录平台）");
}

TEST_F(AiRequestTest, LayoutChecksAndRelay) {
  host_->set_ai_relay(relay_);
  struct Case {
    std::string content, style;
    std::int32_t code;
    std::string message;
  };
  // Content that is blank after trimming, U+3000 included, is refused; the limits count
  // characters, so 4001 is over while 3998 plus two spaces with a 200-character style passes.
  const Case cases[] = {
      {" \n\u3000", "", 1004, "待排版内容不能为空"},
      {repeat("字", 4001), "", 1004, "待排版内容 ≤4000 字符"},
      {"x", repeat("字", 201), 1004, "风格提示 ≤200 字符"},
      {" " + repeat("字", 3998) + " ", repeat("字", 200), 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = call(api_, layout(c.content, c.style)).ai_layout();
    EXPECT_EQ(r.error().code(), c.code) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.ok(), c.code == 0);
  }
  // The relay got the untrimmed texts, on a request runtime thread.
  EXPECT_EQ(relay_->last().at(1),
            std::make_pair(" " + repeat("字", 3998) + " ", repeat("字", 200)));
  EXPECT_EQ(relay_->thread_name(), "velkor-ffi");

  // A relay success becomes the data; a relay error keeps code 1302 with the relay's own text and
  // empty data.
  relay_->reply_with(std::string(R"({"blocks":[]})"));
  EXPECT_EQ(call(api_, layout("x")).ai_layout().data(), R"({"blocks":[]})");
  relay_->reply_with(std::unexpected(std::string("401: 未登录")));
  const auto failed = call(api_, layout("x")).ai_layout();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.data(), "");
  EXPECT_EQ(failed.error().code(), 1302);
  EXPECT_EQ(failed.error().message(), "401: 未登录");
}

TEST_F(AiRequestTest, ChatChecksAndRelay) {
  host_->set_ai_relay(relay_);
  using Messages = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Messages messages;
    std::string message;
  };
  // Message numbers in the texts start at 1; "bot" and "User" are refused while system, user and
  // assistant pass the role check.
  const Case cases[] = {
      {{}, "对话消息不能为空"},
      // The count is checked before any message.
      {Messages(21, {"bot", ""}), "对话消息 ≤20 条"},
      {{{"user", "a"}, {"bot", "b"}}, "第 2 条 role 非法（\"bot\"）"},
      {{{"User", "a"}}, "第 1 条 role 非法（\"User\"）"},
      {{{"system", "a"}, {"assistant", " \t"}}, "第 2 条内容不能为空"},
      {{{"user", repeat("字", 4001)}}, "第 1 条内容 ≤4000 字符"},
  };
  for (const auto& c : cases) {
    const auto r = call(api_, chat(c.messages)).ai_chat();
    EXPECT_EQ(r.error().code(), 1004) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Negative and zero max_tokens pass as 0, 300 passes unchanged and 5000 is capped to 2000;
  // twenty messages are accepted, and their contents reach the relay untrimmed.
  for (auto [given, passed] : {std::pair{-1, 0u}, {0, 0u}, {300, 300u}, {5000, 2000u}}) {
    relay_->reply_with(std::string("answer"));
    const auto r = call(api_, chat(Messages(20, {"user", " hi "}), given)).ai_chat();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.content(), "answer");
    EXPECT_EQ(relay_->last_max_tokens(), passed) << given;
    EXPECT_EQ(relay_->last().at(20), std::make_pair(std::string("user"), std::string(" hi ")));
  }
  // A relay error for chat also becomes code 1302 carrying the relay's text.
  relay_->reply_with(std::unexpected(std::string("云端未返回问答结果")));
  const auto failed = call(api_, chat({{"user", "x"}})).ai_chat();
  EXPECT_EQ(failed.error().code(), 1302);
  EXPECT_EQ(failed.error().message(), "云端未返回问答结果");
}

}  // namespace
}  // namespace velkor::host
