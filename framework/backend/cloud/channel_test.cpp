// The request channel against the fake cloud platform: endpoint resolution and pinning, the
// signature and envelope as the platform checks them, the transport rules, and every failure of
// a single exchange with its code and text.
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "cloud/reply.h"
#include "testing/cloud_test_support.h"
#include "testing/fake_qq_openapi.h"

namespace velkor::cloud {
namespace {

using namespace velkor::test;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What a call gave, for failure messages.
std::string seen(const PlatformResult& r) {
  return r ? "the reply " + r->dump() : "the failure " + r.error().code + " " + r.error().message;
}

class PlatformChannel : public PlatformTest {
 protected:
  // A build given no platform: its built-in endpoint is the reserved placeholder.
  PlatformClientOptions placeholder_options() const {
    auto o = options();
    o.deployment.endpoint = "https://platform.velkor.invalid";
    o.deployment.uc_url = "https://uc.velkor.invalid";
    return o;
  }

  // Writes `text` to the file `name` in the test's folder; returns its path.
  std::string write_file(std::string_view name, std::string_view text) const {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }

  // A signed-in session without a live token check: the fake answers the scripted route.
  void sign_in() { ASSERT_EQ(login()["ok"], true) << login(); }

  PlatformResult send(PlatformRequest request) { return send_platform_request(*client_, request); }
  PlatformResult signed_call(std::string method, std::string path,
                             std::optional<json> body = std::nullopt) {
    return call_platform_signed(*client_, HttpKind::kShort, std::move(method), std::move(path),
                                std::move(body));
  }
};

TEST_F(PlatformChannel, EndpointResolutionAndPinning) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> env;
    std::string endpoint;  // "<default>": the built-in one
    bool pinned;
  };
  const std::string builtin = fake_.base_url();
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, "<default>", true},
      {"setting trimmed, slashes dropped", "  https://a.example//  ", {}, "https://a.example",
       false},
      {"blank setting falls through", "   ", "https://env.example/", "https://env.example", false},
      {"one slash is the empty text", "/", {}, "", false},
      {"setting beats env", "https://s.example", "https://e.example", "https://s.example", false},
      {"setting equal to the built-in one still pins", builtin + "/", {}, "<default>", true},
      {"env equal to the built-in one still pins", {}, builtin, "<default>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store::delete_setting(*store_, kEndpointSetting);
    if (c.setting) set(kEndpointSetting, *c.setting);
    endpoint_env_.set(c.env);
    const auto client = make_client();
    EXPECT_EQ(client->endpoint(), c.endpoint == "<default>" ? builtin : c.endpoint);
    EXPECT_EQ(client->pinned(), c.pinned);
  }
  endpoint_env_.set(std::nullopt);
  set(kUcUrlSetting, " https://uc.set/ ");
  EXPECT_EQ(make_client()->uc_url(), "https://uc.set");
  (void)store::delete_setting(*store_, kUcUrlSetting);
  uc_env_.set("https://uc.env");
  EXPECT_EQ(make_client()->uc_url(), "https://uc.env");
}

TEST_F(PlatformChannel, SignedCallsPassThePlatformsOwnCheck) {
  sign_in();
  fake_.on("GET", "/api/v1/store/apps", CloudReply::json(200, {{"apps", json::array()}}));
  fake_.on("POST", "/api/v1/store/x", CloudReply::json(200, {{"done", true}}));
  // A GET with a query: the query is sent, the canonical text holds only the path.
  const auto listed = signed_call("GET", "/api/v1/store/apps?page=2&q=%E4%B8%AD");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, json({{"apps", json::array()}}));
  // A POST with encryption: the envelope is what is signed and sent.
  const json plain = {{"b", "值"}, {"a", 1}};
  const auto posted = signed_call("POST", "/api/v1/store/x", plain);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(*posted, json({{"done", true}}));

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);  // login, GET, POST
  const auto& get = requests[1];
  EXPECT_EQ(get.query, "page=2&q=%E4%B8%AD");
  EXPECT_EQ(get.signature, CloudRequest::Signature::kValid) << get.signature_fault;
  EXPECT_EQ(get.header("X-Enc"), "aes-256-gcm");
  EXPECT_EQ(get.raw_body, "");
  EXPECT_EQ(get.header("Authorization"), "Bearer " + fake_.sessions().at(0).access_token);
  const auto& post = requests[2];
  EXPECT_EQ(post.signature, CloudRequest::Signature::kValid) << post.signature_fault;
  EXPECT_TRUE(post.sealed);
  EXPECT_EQ(post.body, plain);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  const json envelope = json::parse(post.raw_body);
  EXPECT_EQ(envelope["enc"], 1);
  EXPECT_TRUE(envelope["payload"].is_string());
  EXPECT_EQ(post.raw_body.find("值"), std::string::npos);
}

TEST_F(PlatformChannel, StaleOrReplayedSignaturesAreRefusedByThePlatform) {
  sign_in();
  fake_.on("POST", "/api/v1/store/x", CloudReply::json(200, {{"ok", 1}}));
  ASSERT_TRUE(signed_call("POST", "/api/v1/store/x", json{{"n", 1}}));
  const auto original = fake_.requests().back();
  ASSERT_EQ(original.signature, CloudRequest::Signature::kValid);

  // The same bytes again: the nonce was used.
  qqapi::HttpRequest replay;
  replay.method = qqapi::HttpMethod::kPost;
  replay.url = fake_.base_url() + "/api/v1/store/x";
  for (const char* name : {"Authorization", "X-Enc", "X-Sign-Ts", "X-Sign-Nonce", "X-Sign",
                           "Content-Type"}) {
    replay.headers.push_back({name, *original.header(name)});
  }
  replay.body = original.raw_body;
  replay.limits = client_->http(HttpKind::kShort)->limits;
  const auto replayed = client_->http(HttpKind::kShort)->client->send(replay);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_EQ(replayed->status, 401);
  EXPECT_EQ(fake_.requests().back().signature_fault, "nonce used before");

  // A client whose clock is ten minutes ahead.
  core::ManualClock ahead(core::now_ms() + 600'000);
  auto o = options();
  o.clock = &ahead;
  EXPECT_EQ(call_platform_signed(*make_client(o), HttpKind::kShort, "GET", "/api/v1/store/x",
                                 std::nullopt),
            std::unexpected(PlatformError{"SIGN_INVALID", "timestamp outside the window"}));
}

TEST_F(PlatformChannel, TheEncryptionSwitches) {
  sign_in();
  struct Case {
    std::optional<std::string> enc;
    std::optional<std::string> disable;
    bool sign_key;
    bool encrypted;
  };
  const Case cases[] = {
      {"1", {}, true, true},      {"true", {}, true, false}, {"", {}, true, false},
      {{}, {}, true, false},      {"1", "0", true, false},   {"1", "", true, false},
      {"1", {}, false, false},
  };
  const auto sign_key = *sealed(kSignKeySetting);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enc.value_or("<absent>") << " / "
                                      << c.disable.value_or("<absent>") << " / " << c.sign_key);
    (void)store::delete_setting(*store_, kEncSetting);
    (void)store::delete_setting(*store_, kDisableEncSetting);
    if (c.enc) set(kEncSetting, *c.enc);
    if (c.disable) set(kDisableEncSetting, *c.disable);
    if (c.sign_key) {
      ASSERT_TRUE(secretbox::put_sealed_setting(*store_, kSignKeySetting, sign_key));
    } else {
      (void)store::delete_setting(*store_, kSignKeySetting);
    }
    EXPECT_EQ(platform_encryption_enabled(*store_), c.encrypted);
    fake_.clear_requests();
    fake_.on("POST", "/api/v1/store/x", CloudReply::json(200, {{"ok", 1}}));
    const auto r = signed_call("POST", "/api/v1/store/x", json{{"k", "v"}});
    ASSERT_TRUE(r) << r.error().message;
    const auto sent = fake_.requests().at(0);
    EXPECT_EQ(sent.header("X-Enc").has_value(), c.encrypted);
    EXPECT_EQ(sent.sealed, c.encrypted);
    EXPECT_EQ(sent.body, json({{"k", "v"}}));
    // Without a signing key the call goes with the bearer header only.
    EXPECT_EQ(sent.header("X-Sign").has_value(), c.sign_key);
    EXPECT_TRUE(sent.header("Authorization").has_value());
  }
}

TEST_F(PlatformChannel, EveryFailureOfAnExchangeHasItsCodeAndText) {
  sign_in();
  const std::string path = "/api/v1/store/apps";
  struct Case {
    const char* name;
    CloudReply reply;
    bool with_key;  // a signed call with the session's key, else unauthenticated
    PlatformResult expected;
  };
  CloudReply garbage_envelope = CloudReply::json(200, {{"payload", "bm90IHNlYWxlZA=="}});
  garbage_envelope.headers.emplace_back("X-Enc", "AES-256-GCM");
  // Sealed under the request's key: the session's for a signed call, a random one otherwise.
  CloudReply sealed_elsewhere = CloudReply::json(200, {{"x", 1}});
  sealed_elsewhere.seal = true;
  CloudReply redirect{302, {{"Location", "/elsewhere"}}, "", false, {}};
  const std::vector<Case> cases = {
      {"platform code and message", CloudReply::error(403, "QUOTA", "额度已用完"), true,
       std::unexpected(PlatformError{"QUOTA", "额度已用完"})},
      {"empty platform code is used as it is", CloudReply::error(409, "", "冲突"), true,
       std::unexpected(PlatformError{"", "冲突"})},
      {"401 that is not JSON", CloudReply{401, {}, "<html>nope</html>", false, {}}, true,
       std::unexpected(PlatformError{"TOKEN_INVALID", "平台服务返回 HTTP 401"})},
      {"401 with a message but no code",
       CloudReply::json(401, {{"error", {{"code", 5}, {"message", "过期"}}}}), true,
       std::unexpected(PlatformError{"TOKEN_INVALID", "过期"})},
      {"500 that is not JSON", CloudReply{500, {}, "oops", false, {}}, true,
       std::unexpected(PlatformError{"HTTP_ERROR", "平台服务返回 HTTP 500"})},
      {"redirect not followed", redirect, true,
       std::unexpected(PlatformError{"HTTP_ERROR", "平台服务返回 HTTP 302"})},
      {"2xx with an empty body", CloudReply{204, {}, "", false, {}}, true, json(nullptr)},
      {"2xx that is not JSON", CloudReply{200, {}, "plain text", false, {}}, true, json(nullptr)},
      {"encrypted reply without a key", sealed_elsewhere, false,
       std::unexpected(PlatformError{"ENC_DECRYPT", "响应已加密但本地缺少加密钥（请重新登录）"})},
      {"encrypted reply that does not open", garbage_envelope, true,
       std::unexpected(PlatformError{"ENC_DECRYPT", "加密响应解密失败"})},
      {"encrypted reply under the session's key", sealed_elsewhere, true, json({{"x", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("GET", path, c.reply);
    const auto got = c.with_key
                         ? signed_call("GET", path)
                         : send_platform_unauthenticated(*client_, "GET", path, std::nullopt,
                                                         std::nullopt);
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(fake_.count("GET", "/elsewhere"), 0u);
}

TEST_F(PlatformChannel, TransportRulesPathsAsIsAndTheEncryptionMark) {
  fake_.on("GET", "/api/v1/../x/./y", CloudReply::json(200, {{"ok", true}}));
  const auto r =
      send_platform_unauthenticated(*client_, "GET", "/api/v1/../x/./y", std::nullopt, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fake_.requests().at(0).path, "/api/v1/../x/./y");

  // Any method other than "GET" is sent as a POST, with the JSON content type.
  fake_.on("POST", "/p", CloudReply::json(200, {}));
  ASSERT_TRUE(send_platform_unauthenticated(*client_, "DELETE", "/p", std::nullopt, {}));
  EXPECT_EQ(fake_.requests().at(1).header("Content-Type"), "application/json");

  using qqapi::HttpHeader;
  const struct {
    std::vector<HttpHeader> headers;
    bool encrypted;
  } marks[] = {
      {{{"x-enc", "aes-256-gcm"}}, true},  {{{"X-ENC", "AES-256-GCM"}}, true},
      {{{"x-enc", "aes-256-gcm "}}, false}, {{{"x-enc", "aes-256-gcm\x01"}}, false},
      {{{"x-enc", "aes-128-gcm"}}, false},  {{{"x-encrypted", "aes-256-gcm"}}, false},
      {{}, false},
  };
  for (const auto& m : marks) EXPECT_EQ(reply_is_encrypted(m.headers), m.encrypted);
}

TEST_F(PlatformChannel, RepliesAreReadWithinTheirSizeAndNestingCaps) {
  const std::string path = "/big";
  const std::string fits = "\"" + std::string(kMaxReplyBytes - 2, 'a') + "\"";
  const std::string too_big = "\"" + std::string(kMaxReplyBytes, 'a') + "\"";
  const std::string deep_ok = repeat("[", kMaxReplyDepth) + repeat("]", kMaxReplyDepth);
  const std::string too_deep = "[" + deep_ok + "]";
  for (const auto& [body, readable] :
       std::vector<std::pair<std::string, bool>>{{fits, true}, {too_big, false},
                                                 {deep_ok, true}, {too_deep, false}}) {
    fake_.on("GET", path, CloudReply{200, {{"Content-Type", "application/json"}}, body, false, {}});
    const auto r = send_platform_unauthenticated(*client_, "GET", path, std::nullopt, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(!r->is_null(), readable) << body.size();
  }
  // A failed status keeps its meaning when its body is too large to read.
  fake_.on("GET", path, CloudReply{503, {}, too_big, false, {}});
  EXPECT_EQ(send_platform_unauthenticated(*client_, "GET", path, std::nullopt, {}),
            std::unexpected(PlatformError{"HTTP_ERROR", "平台服务返回 HTTP 503"}));
}

TEST_F(PlatformChannel, NothingIsSentWithoutASessionOrWithAnUnsendableHeader) {
  EXPECT_EQ(signed_call("GET", "/api/v1/store/apps"),
            std::unexpected(PlatformError{"NOT_LOGGED_IN", "尚未登录平台账号"}));
  const std::string token = "at-line\r\nX-Evil: 1";
  ASSERT_TRUE(secretbox::put_sealed_setting(*store_, kTokenSetting, token));
  const auto r = signed_call("GET", "/api/v1/store/apps");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NETWORK_ERROR");
  EXPECT_EQ(r.error().message, "无法连接平台服务（" + fake_.base_url() +
                                   "）: 请求头 Authorization 的值不是有效的 HTTP 头");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PlatformChannel, ABuildGivenNoPlatformSendsNothingAndSaysHowToConfigureOne) {
  const std::string reserved_text =
      "无法连接平台服务（https://other.invalid）: 无法解析主机 other.invalid"
      "（保留域名；请用环境变量 VELKOR_PLATFORM_ENDPOINT 指定平台地址）";
  const struct {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> env;
    bool configured;
    std::optional<std::string> failure;  // none: the fake answers
  } cases[] = {
      {"nothing set: the build's placeholder", {}, {}, false, std::string(kNotConfiguredText)},
      {"the placeholder named again",
       "https://platform.velkor.invalid/",
       {},
       false,
       std::string(kNotConfiguredText)},
      {"the setting", "https://other.invalid", {}, true, reserved_text},
      {"the variable", {}, "https://other.invalid", true, reserved_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store::delete_setting(*store_, kEndpointSetting);
    if (c.setting) set(kEndpointSetting, *c.setting);
    endpoint_env_.set(c.env);
    const auto client = make_client(placeholder_options());
    EXPECT_EQ(client->configured(), c.configured);
    fake_.clear_requests();
    for (const auto kind : {HttpKind::kShort, HttpKind::kLong}) {
      const auto r = send_platform_request(
          *client, {.method = "POST", .path = "/api/v1/console/login", .http = kind});
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(
          r.error(),
          (PlatformError{c.configured ? "NETWORK_ERROR" : "PLATFORM_NOT_CONFIGURED", *c.failure}))
          << seen(r);
      // Nothing the operator runs sets a setting: the text names none.
      EXPECT_EQ(r.error().message.find(kEndpointSetting), std::string::npos) << seen(r);
    }
    EXPECT_TRUE(fake_.requests().empty());
  }
  // The text names every way the operator has of configuring one.
  for (const char* way : {"VELKOR_PLATFORM_ENDPOINT", "-DVELKOR_DEFAULT_PLATFORM_ENDPOINT"}) {
    EXPECT_NE(kNotConfiguredText.find(way), std::string_view::npos) << way;
  }
}

TEST_F(PlatformChannel, TransportFailuresSayInWordsWhatFailedAndWhatToDo) {
  // A certificate made out for another address, under a root the client trusts.
  FakeCloudPlatform misnamed(FakeCloudPlatform::Options{.certificate_ip = "127.0.0.2"});
  const auto misnamed_root = write_file("misnamed.pem", misnamed.root_pem());
  velkor::test::FakeQqOpenApi plain_http;  // no TLS on its port
  std::string plain = plain_http.base_url();
  plain.replace(0, std::string_view("http").size(), "https");
  const struct {
    const char* name;
    std::string endpoint;
    std::optional<std::string> ca_file;
    std::string why;
  } cases[] = {
      {"nothing listens",
       "https://127.0.0.1:1",
       {},
       "连接被拒绝或无法到达：请确认平台服务已启动，地址与端口无误，且没有被防火墙拦截"},
      {"no TLS on the port",
       plain,
       {},
       "TLS 握手失败：请确认平台地址以 https:// 开头，且该端口提供的是 HTTPS 服务"},
      {"a root the client does not know",
       fake_.base_url(),
       {},
       "平台证书不受信任（不是由本机信任的根证书签发）：自建平台请把签发它的根证书（PEM 文件）"
       "用环境变量 VELKOR_PLATFORM_CA_FILE 指定，然后重启程序"},
      {"a certificate for another address", misnamed.base_url(), misnamed_root,
       "平台证书与地址中的主机名不符：请让平台地址使用证书上登记的域名或 IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(kEndpointSetting, c.endpoint);
    if (c.ca_file) {
      set(kCaFileSetting, *c.ca_file);
    } else {
      (void)store::delete_setting(*store_, kCaFileSetting);
    }
    const auto r = send_platform_unauthenticated(*make_client(placeholder_options()), "GET",
                                                 "/api/v1/announcement", std::nullopt, {});
    EXPECT_EQ(r, std::unexpected(PlatformError{"NETWORK_ERROR",
                                               "无法连接平台服务（" + c.endpoint + "）: " + c.why}))
        << seen(r);
  }
  EXPECT_EQ(misnamed.count("GET", "/api/v1/announcement"), 0u);
}

TEST_F(PlatformChannel, ARootCertificateFileIsTrustedBesideTheSystemRoots) {
  FakeCloudPlatform other;
  const std::string fake_root = write_file("fake.pem", fake_.root_pem());
  const std::string other_root = write_file("other.pem", other.root_pem());
  // A bundle as people keep them: text around the blocks, and a key block besides.
  const std::string bundle = write_file(
      "bundle.pem", "# self-hosted platform\n" + other.root_pem() +
                        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                        "our root:\n" + fake_.root_pem());
  const std::string no_certificate = write_file("notes.txt", "just text\n");
  const std::string broken =
      write_file("broken.pem", fake_.root_pem() +
                                   "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                                   "-----END CERTIFICATE-----\n");
  const std::string missing = (dir_.path() / "missing.pem").string();
  const std::string folder = dir_.path().string();
  const std::string untrusted =
      "平台证书不受信任（不是由本机信任的根证书签发）：自建平台请把签发它的根证书（PEM 文件）"
      "用环境变量 VELKOR_PLATFORM_CA_FILE 指定，然后重启程序";
  auto unusable = [](const std::string& file, std::string_view why) {
    return "无法使用平台根证书文件 " + file + "（VELKOR_PLATFORM_CA_FILE）: " + std::string(why);
  };
  const struct {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> env;
    std::optional<std::string> failure;  // none: the fake answers
    bool sent;
  } cases[] = {
      {"no file", {}, {}, untrusted, true},
      {"the fake's root", fake_root, {}, std::nullopt, true},
      {"the fake's root, with blanks around the setting",
       "  " + fake_root + " ",
       {},
       std::nullopt,
       true},
      {"the fake's root by the variable", {}, fake_root, std::nullopt, true},
      {"the setting comes before the variable", other_root, fake_root, untrusted, true},
      {"a blank setting falls through to the variable", "  ", fake_root, std::nullopt, true},
      {"another platform's root", other_root, {}, untrusted, true},
      {"a bundle holding the fake's root", bundle, {}, std::nullopt, true},
      {"a missing file", missing, {}, unusable(missing, "文件不存在"), false},
      {"a folder", folder, {}, unusable(folder, "不是普通文件"), false},
      {"a file without certificates",
       no_certificate,
       {},
       unusable(no_certificate,
                "其中没有 PEM 格式的证书（以 -----BEGIN CERTIFICATE----- 开头的文本）"),
       false},
      {"a broken certificate", broken, {}, unusable(broken, "其中有无法解析的证书"), false},
  };
  set(kEndpointSetting, fake_.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store::delete_setting(*store_, kCaFileSetting);
    if (c.setting) set(kCaFileSetting, *c.setting);
    ca_file_env_.set(c.env);
    LogCapture logs(log::Level::kError);
    const auto client = make_client(placeholder_options());
    EXPECT_FALSE(client->pinned());
    const bool file_unusable = c.failure && !c.sent;
    EXPECT_EQ(logs.with_message(kCaFileFailedLog).size(), file_unusable ? 1u : 0u);
    fake_.clear_requests();
    for (const auto kind : {HttpKind::kShort, HttpKind::kLong}) {
      const auto r = send_platform_request(
          *client, {.method = "GET", .path = "/api/v1/announcement", .http = kind});
      if (!c.failure) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->contains("announcement")) << r->dump();
        continue;
      }
      EXPECT_EQ(
          r, std::unexpected(PlatformError{
                 "NETWORK_ERROR", "无法连接平台服务（" + fake_.base_url() + "）: " + *c.failure}))
          << seen(r);
    }
    // A refused certificate ends the exchange before any request reaches the platform.
    EXPECT_EQ(fake_.count("GET", "/api/v1/announcement"), c.failure ? 0u : 2u);
  }
  ca_file_env_.set(std::nullopt);

  // The built-in endpoint stays pinned to its own roots: the file changes nothing for it.
  set(kCaFileSetting, fake_root);
  auto pinned_elsewhere = options();
  pinned_elsewhere.deployment.pinned_roots = {other.root_der_base64()};
  const auto pinned = make_client(pinned_elsewhere);
  ASSERT_TRUE(pinned->pinned());
  const auto refused =
      send_platform_unauthenticated(*pinned, "GET", "/api/v1/announcement", std::nullopt, {});
  EXPECT_EQ(refused, std::unexpected(PlatformError{
                         "NETWORK_ERROR",
                         "无法连接平台服务（" + fake_.base_url() +
                             "）: 平台证书不是由程序内置的根证书签发，已拒绝连接：内置的平台地址只"
                             "信任这两个根证书，请确认网络中没有代理或设备替换了证书"}))
      << seen(refused);
}

TEST_F(PlatformChannel, EachClientHasItsOwnTimeLimit) {
  auto o = options();
  o.short_timeout = std::chrono::milliseconds(300);
  o.long_timeout = std::chrono::seconds(20);
  const auto client = make_client(o);
  CloudReply slow = CloudReply::json(200, {{"late", true}});
  slow.delay = std::chrono::milliseconds(1500);
  fake_.on("GET", "/slow", slow);
  fake_.on("GET", "/slow", slow);
  const auto short_call = send_platform_request(*client, {.method = "GET", .path = "/slow"});
  ASSERT_FALSE(short_call);
  EXPECT_EQ(short_call.error(),
            (PlatformError{"NETWORK_ERROR",
                           "无法连接平台服务（" + fake_.base_url() +
                               "）: 连接或等待响应超时：请检查网络与平台服务，稍后重试"}));
  const auto long_call =
      send_platform_request(*client, {.method = "GET", .path = "/slow", .http = HttpKind::kLong});
  EXPECT_EQ(long_call, json({{"late", true}}));
}

TEST_F(PlatformChannel, PinningTrustsOnlyThePinnedRootAndFailsClosed) {
  // Pinned to another root: the fake's certificate is refused.
  FakeCloudPlatform other;
  auto o = options();
  o.deployment.pinned_roots = {other.root_der_base64()};
  const auto wrong_root = make_client(o);
  const auto refused = send_platform_unauthenticated(*wrong_root, "GET", "/x", std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NETWORK_ERROR");

  // Roots that cannot be used: no client, no request, no fallback to the system's roots.
  const struct {
    const char* name;
    std::vector<std::string> roots;
    std::string why;
    std::size_t error_logs;
  } cases[] = {
      {"not Base64", {fake_.root_der_base64(), "MIIB*not base64*"},
       "证书钉扎初始化失败（内嵌根解码错误）", 1},
      {"empty text", {fake_.root_der_base64(), "  "}, "证书钉扎初始化失败（内嵌根解码错误）", 1},
      {"Base64 but no certificate", {fake_.root_der_base64(), "AAAA"},
       "平台 HTTP 客户端创建失败: 内嵌根证书无法解析", 0},
      {"no roots at all", {}, "平台 HTTP 客户端创建失败: 没有内嵌根证书", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::Level::kError);
    auto broken = options();
    broken.deployment.pinned_roots = c.roots;
    const auto client = make_client(broken);
    EXPECT_TRUE(client->pinned());
    EXPECT_EQ(logs.with_message(kPinningFailedLog).size(), c.error_logs);
    fake_.clear_requests();
    for (const auto kind : {HttpKind::kShort, HttpKind::kLong}) {
      const auto r = send_platform_request(*client, {.method = "GET", .path = "/x", .http = kind});
      EXPECT_EQ(r, std::unexpected(PlatformError{
                       "NETWORK_ERROR", "无法连接平台服务（" + fake_.base_url() + "）: " + c.why}));
    }
    EXPECT_TRUE(fake_.requests().empty());
  }
}

}  // namespace
}  // namespace velkor::cloud
