// The AI relay: its answers and errors against the fake cloud platform, and an app's AI chat
// request end to end (test app -> host -> relay -> fake platform and back).
#include "cloud/ai_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "core/hex.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host_calls/request_handling.h"
#include "proto/codec.h"
#include "testing/cloud_test_support.h"
#include "testing/ffi_runtime_test_support.h"

namespace velkor::cloud {
namespace {

using namespace velkor::test;
namespace v2 = ::velkor::app::v2;
namespace fs = std::filesystem;

// The routes the fake platform is told to answer on, and whose recorded requests the tests
// inspect.
constexpr std::string_view kChat = "/api/v1/console/ai/chat";
constexpr std::string_view kLayout = "/api/v1/console/ai/layout";

class PlatformAiRelay : public PlatformTest {
 protected:
  // The turns are taken by value so that callers can pass brace lists. max_tokens defaults to 100.
  host::AiResult chat(std::vector<host::AiChatTurn> turns, std::uint32_t max_tokens = 100) {
    return relay_ai_chat(*client_, turns, max_tokens);
  }
};

TEST_F(PlatformAiRelay, ChatAnswersAndErrors) {
  // Before login the relay refuses locally, and the next line checks that no request reached the
  // fake.
  EXPECT_EQ(chat({{"user", "hi"}}), std::unexpected(std::string("NOT_LOGGED_IN: 尚未登录平台账号")));
  EXPECT_TRUE(fake_.requests().empty());
  ASSERT_EQ(login()["ok"], true);

  // max_tokens 0 is forwarded unchanged. The fake's answer is trimmed only at its ends, so the two
  // spaces after "echo:" survive while the trailing space of " 你好 " goes.
  EXPECT_EQ(chat({{"system", "be brief"}, {"user", " 你好 "}}, 0), std::string("echo:  你好"));
  const auto sent = fake_.requests_to("POST", std::string(kChat)).back();
  // The turns keep their order, and each content is sent untrimmed.
  EXPECT_EQ(sent.body, json({{"max_tokens", 0},
                             {"messages", {{{"content", "be brief"}, {"role", "system"}},
                                           {{"content", " 你好 "}, {"role", "user"}}}}}));
  EXPECT_EQ(sent.signature, CloudRequest::Signature::kValid);
  EXPECT_TRUE(sent.sealed);

  // A multi-line answer loses only its outer whitespace. The number 42 and a whitespace-only text
  // both count as no answer.
  const struct {
    json reply;
    host::AiResult expected;
  } answers[] = {
      {"\n\n  第一行\n第二行  \n\n", std::string("第一行\n第二行")},
      {42, std::unexpected(std::string("云端未返回问答结果"))},
      {"  \n ", std::unexpected(std::string("云端未返回问答结果"))},
  };
  for (const auto& a : answers) {
    fake_.set_chat_reply(a.reply);
    EXPECT_EQ(chat({{"user", "x"}}), a.expected) << a.reply.dump();
  }
  // An object without a `reply` key is also treated as no answer.
  fake_.on("POST", std::string(kChat), CloudReply::json(200, {{"other", 1}}));
  EXPECT_EQ(chat({{"user", "x"}}), std::unexpected(std::string("云端未返回问答结果")));
  // A platform error reaches the caller as "<code>: <message>".
  fake_.on("POST", std::string(kChat), CloudReply::error(429, "RATE_LIMITED", "请求过于频繁"));
  EXPECT_EQ(chat({{"user", "x"}}), std::unexpected(std::string("RATE_LIMITED: 请求过于频繁")));
}

TEST_F(PlatformAiRelay, LayoutIsTheCompactJsonOfWhatCameBack) {
  ASSERT_EQ(login()["ok"], true);
  // A text layout stays a quoted JSON literal, object keys come out sorted and compact, and an
  // empty array gives "[]".
  const struct {
    json layout;
    host::AiResult expected;
  } answers[] = {
      {"标题\n正文", std::string(R"("标题\n正文")")},
      {{{"z", 1}, {"a", {true, nullptr}}}, std::string(R"({"a":[true,null],"z":1})")},
      {json::array(), std::string("[]")},
  };
  for (const auto& a : answers) {
    fake_.set_layout(a.layout);
    EXPECT_EQ(relay_ai_layout(*client_, "内容", "简洁"), a.expected);
  }
  EXPECT_EQ(fake_.requests_to("POST", std::string(kLayout)).back().body,
            json({{"content", "内容"}, {"style_hint", "简洁"}}));
  // A null layout and an absent one are refused alike.
  fake_.on("POST", std::string(kLayout), CloudReply::json(200, {{"layout", nullptr}}));
  EXPECT_EQ(relay_ai_layout(*client_, "x", ""), std::unexpected(std::string("云端未返回排版结果")));
  fake_.on("POST", std::string(kLayout), CloudReply::json(200, json::object()));
  EXPECT_EQ(relay_ai_layout(*client_, "x", ""), std::unexpected(std::string("云端未返回排版结果")));
}

TEST_F(PlatformAiRelay, RelayCallsUseTheLongLimitAndTheirRefreshTheShortOne) {
  auto o = options();
  // Each limit two seconds or more away from the delays, so that a loaded machine still signs
  // in under the short one and has the slow answer under the long one.
  o.short_timeout = std::chrono::seconds(2);
  // The limits are 2 s short and 8 s long. A 4 s delay falls between them, and a 30 s delay passes
  // the long limit.
  o.long_timeout = std::chrono::seconds(8);
  client_ = make_client(o);
  ASSERT_EQ(login()["ok"], true);
  // Slower than the short limit, within the long one.
  CloudReply slow = CloudReply::json(200, {{"reply", "late but fine"}});
  slow.delay = std::chrono::seconds(4);
  fake_.on("POST", std::string(kChat), slow);
  EXPECT_EQ(chat({{"user", "x"}}), std::string("late but fine"));
  // Past the long limit.
  CloudReply too_slow = slow;
  too_slow.delay = std::chrono::seconds(30);
  fake_.on("POST", std::string(kChat), too_slow);
  const auto late = chat({{"user", "x"}});
  ASSERT_FALSE(late);
  // A timeout surfaces as NETWORK_ERROR with the fake's base URL. Only the start of the message is
  // checked.
  EXPECT_TRUE(late.error().starts_with("NETWORK_ERROR: 无法连接平台服务（" + fake_.base_url() + "）: "))
      << late.error();
  // The refresh inside a relay call has the short limit.
  fake_.expire_access_tokens("AUTH_EXPIRED");
  // The expired token forces a refresh, and the refresh route takes 4 s, past the 2 s short limit.
  // The chat then ends with the expired-token error, not "late but fine".
  fake_.on("POST", "/api/v1/console/refresh", slow);
  EXPECT_EQ(chat({{"user", "x"}}), std::unexpected(std::string("AUTH_EXPIRED: 访问令牌已过期")));
}

// An app asks for an AI chat through the host, whose relay is the platform client.
class PlatformAiEndToEnd : public PlatformTest {
 protected:
  // The host gets its own directory tree under the test root and a single bot id, "A".
  PlatformAiEndToEnd() {
    for (const char* sub : {"data", "apps", "dev", "trust"}) fs::create_directories(root() / sub);
    host::AppHostOptions options;
    options.data_dir = root() / "data";
    options.apps_dir = root() / "apps";
    options.dev_dir = root() / "dev";
    options.trust_dir = root() / "trust";
    options.bot_ids = [] { return std::vector<std::string>{"A"}; };
    options.store = store_;
    options.log_hub = std::make_shared<host::LogHub>();
    options.audit = audit_;
    options.app_requests = host_calls::make_app_requests({.runtime = requests_runtime_.get()});
    host_ = host::AppHost::create(std::move(options));
    const fs::path folder = root() / "apps" / "asker";
    fs::create_directories(folder);
    // The prebuilt relay test library is installed as the app "asker", with a manifest that
    // subscribes to nothing. A failed load is reported without stopping the test.
    fs::copy_file(fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_relay.so", folder / "asker.so");
    std::ofstream(folder / "manifest.json") << R"({"name": "asker", "subscribe": []})";
    auto loaded = host::load_app(*host_, folder);
    EXPECT_TRUE(loaded) << loaded.error();
  }
  ~PlatformAiEndToEnd() override {
    // This runs before the members are destroyed, so every app is unloaded while host_ still
    // exists.
    for (const auto& entry : host_->list_apps()) (void)host::unload_app(*host_, entry->name());
  }

  fs::path root() const { return dir_.path() / "root"; }

  // The app passes an encoded AI chat request to its host_call and hands back the answer.
  v2::AiChatResponse ask(const std::string& question) {
    // One user turn and max_tokens 64 are encoded as protobuf, then hex-encoded into the `data`
    // field of the UI action.
    v2::FfiRequest request;
    auto* message = request.mutable_ai_chat()->add_messages();
    message->set_role("user");
    message->set_content(question);
    request.mutable_ai_chat()->set_max_tokens(64);
    const auto bytes = *proto::encode(request);
    const std::string data(bytes.begin(), bytes.end());
    auto answer =
        host_->call_app_ui_action("asker", R"({"action":"ask","data":")" + core::hex_encode(data) + R"("})");
    EXPECT_TRUE(answer) << answer.error();
    // A failed call falls back to "{}" so that parsing does not throw. The missing `data` then
    // reads as empty text.
    const json reply = json::parse(answer.value_or("{}"));
    const auto raw = core::hex_decode(reply.value("data", ""));
    EXPECT_TRUE(raw);
    auto response = proto::decode<v2::FfiResponse>(
        {reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()});
    EXPECT_TRUE(response) << response.error();
    // A response that cannot be decoded gives a default AiChatResponse, so the test's checks fail
    // instead of the test crashing.
    return response ? response->ai_chat() : v2::AiChatResponse();
  }

  velkor::test::OwnedFfiRuntime requests_runtime_;  // before the host: the app's context uses it
  std::shared_ptr<host::AppHost> host_;
};

TEST_F(PlatformAiEndToEnd, AnAppsChatIsAnsweredByThePlatform) {
  // The platform client becomes the host's AI relay before any request is made.
  host_->set_ai_relay(client_);
  // No session: the relay's refusal, as error 1302.
  const auto refused = ask("在吗");
  // The relay's refusal reaches the app as a response error carrying code 1302 and the relay's own
  // text.
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 1302);
  EXPECT_EQ(refused.error().message(), "NOT_LOGGED_IN: 尚未登录平台账号");
  EXPECT_TRUE(fake_.requests().empty());

  ASSERT_EQ(login()["ok"], true);
  const auto answered = ask("在吗");
  EXPECT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered.content(), "echo: 在吗");
  const auto sent = fake_.requests_to("POST", std::string(kChat));
  // Exactly one chat request was recorded, because the refused attempt before login sent nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].signature, CloudRequest::Signature::kValid);
  // The 64 from the app's request reached the platform unchanged.
  EXPECT_EQ(sent[0].body["max_tokens"], 64);
}

}  // namespace
}  // namespace velkor::cloud
