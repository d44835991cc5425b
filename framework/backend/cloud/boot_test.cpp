// The boot channel and the notice and agreement routes against the fake cloud platform.
#include "cloud/boot.h"

#include <gtest/gtest.h>

#include "cloud/session.h"
#include "core/base64.h"
#include "testing/cloud_test_support.h"

namespace velkor::cloud {
namespace {

using namespace velkor::test;

// Paths used to query the fake's request log, matching the paths the code sends to.
constexpr std::string_view kBoot = "/api/v1/enc/boot";
constexpr std::string_view kAnnouncement = "/api/v1/announcement";
constexpr std::string_view kConfirm = "/api/v1/agreements/confirm";

class PlatformBoot : public PlatformTest {};

// Two GET routes followed by a POST must share a single key fetch, and traffic in both directions
// must be sealed.
TEST_F(PlatformBoot, TheBootKeyIsFetchedOnceAndSealsBothWays) {
  fake_.set_announcement({{"id", "a7"}, {"title", "新版本"}});
  EXPECT_EQ(platform_announcement(*client_),
            json({{"ok", true}, {"announcement", {{"id", "a7"}, {"title", "新版本"}}}}));
  // The client caches exactly the key the fake hands out.
  EXPECT_EQ(client_->boot_key(), fake_.boot_key());
  EXPECT_EQ(platform_agreements(*client_)["agreements"]["user"]["version"], "u1");
  EXPECT_EQ(fake_.count("GET", std::string(kBoot)), 1u);
  // The key request itself goes plain; every other request must carry X-Enc and no X-Sign.
  for (const auto& r : fake_.requests()) {
    if (r.path == kBoot) {
      EXPECT_FALSE(r.header("X-Enc").has_value());
      continue;
    }
    EXPECT_EQ(r.header("X-Enc"), "aes-256-gcm") << r.path;
    EXPECT_FALSE(r.header("X-Sign").has_value());
  }

  // Confirming: the body goes sealed in {nonce, payload}, with the access token when signed in.
  ASSERT_EQ(login()["ok"], true);
  // Sent after login so that an access token is stored and forwarded.
  const json reply = platform_confirm_agreement(*client_, *audit_, "u1", "p1");
  EXPECT_EQ(reply, json({{"ok", true}, {"detail", "协议确认已留痕"}}));
  const auto sent = fake_.requests_to("POST", std::string(kConfirm)).at(0);
  // The fake opens the envelope and sees the original body; the raw envelope must have exactly two
  // string members, nonce and payload.
  EXPECT_TRUE(sent.sealed);
  EXPECT_EQ(sent.body, json({{"privacy_version", "p1"}, {"user_version", "u1"}}));
  const json envelope = json::parse(sent.raw_body);
  EXPECT_TRUE(envelope["nonce"].is_string());
  EXPECT_TRUE(envelope["payload"].is_string());
  EXPECT_EQ(envelope.size(), 2u);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + fake_.sessions().at(0).access_token);
  // The POST reuses the cached key, so the boot path is still hit only once.
  EXPECT_EQ(fake_.count("GET", std::string(kBoot)), 1u);

  // The stored confirmation records both versions and an integer millisecond timestamp.
  const auto confirmed = json::parse(*setting(kAgreeConfirmedSetting));
  EXPECT_EQ(confirmed["user_version"], "u1");
  EXPECT_EQ(confirmed["privacy_version"], "p1");
  EXPECT_TRUE(confirmed["ts"].is_number_integer());
  // The last audit entry carries target "-" and both versions in its detail.
  const auto audit = audit_->snapshot().back();
  EXPECT_EQ(audit.action, "platform.agreement");
  EXPECT_EQ(audit.target, "-");
  EXPECT_EQ(audit.detail, "协议已确认留痕（user=u1 privacy=p1）");
  EXPECT_EQ(platform_agree_status(*client_)["needs_confirm"], false);
}

// Each kind of bad key reply must leave no key cached and let the request go through in plain.
TEST_F(PlatformBoot, WithoutAnAcceptableBootKeyRequestsGoInPlainAndTheNextOneTriesAgain) {
  // These decode as valid Base64 but have the wrong lengths.
  const std::string b64_16 = core::base64_encode(std::string(16, 'k'));
  const std::string b64_33 = core::base64_encode(std::string(33, 'k'));
  const std::vector<std::pair<const char*, CloudReply>> refusals = {
      {"failed status", CloudReply::error(503, "DOWN", "down")},
      {"16 bytes", CloudReply::json(200, {{"boot_key", b64_16}})},
      {"33 bytes", CloudReply::json(200, {{"boot_key", b64_33}})},
      {"not Base64", CloudReply::json(200, {{"boot_key", "!!!!"}})},
      {"not a string", CloudReply::json(200, {{"boot_key", 5}})},
      {"not JSON", CloudReply{200, {}, "boot", false, {}}},
  };
  for (const auto& [name, reply] : refusals) {
    SCOPED_TRACE(name);
    // Clearing the log makes the request counts below apply to this case only.
    fake_.clear_requests();
    fake_.on("GET", std::string(kBoot), reply);
    // The announcement still arrives through the plain fallback.
    EXPECT_EQ(platform_announcement(*client_)["announcement"]["id"], "ann-1");
    EXPECT_FALSE(client_->boot_key().has_value());
    const auto sent = fake_.requests_to("GET", std::string(kAnnouncement));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("X-Enc").has_value());
  }
  fake_.clear_requests();
  // The next call fetches again and ends with the fake's key cached, so no refusal is remembered.
  EXPECT_EQ(platform_announcement(*client_)["announcement"]["id"], "ann-1");
  EXPECT_EQ(fake_.count("GET", std::string(kBoot)), 1u);
  EXPECT_EQ(client_->boot_key(), fake_.boot_key());
}

TEST_F(PlatformBoot, FailuresOfTheNoticeRoutes) {
  // Announcement failures are dropped; agreement failures are reported.
  fake_.on("GET", std::string(kAnnouncement), CloudReply::error(500, "BROKEN", "坏了"));
  // A failed announcement becomes null inside an ok reply.
  EXPECT_EQ(platform_announcement(*client_), json({{"ok", true}, {"announcement", nullptr}}));
  fake_.on("GET", "/api/v1/agreements", CloudReply::error(500, "BROKEN", "坏了"));
  // The platform's own code and text pass through into the failure reply.
  EXPECT_EQ(platform_agreements(*client_),
            json({{"ok", false}, {"reason_code", "BROKEN"}, {"detail", "坏了"}}));
  // Status 401 has no code of its own on the boot channel.
  fake_.on("GET", "/api/v1/agreements", CloudReply{401, {}, "no", false, {}});
  // A bare 401 is reported as a generic HTTP error.
  EXPECT_EQ(platform_agreements(*client_),
            json({{"ok", false}, {"reason_code", "HTTP_ERROR"}, {"detail", "平台服务返回 HTTP 401"}}));
  // A sealed reply that does not open; the key stays.
  CloudReply garbage = CloudReply::json(200, {{"payload", "AAAA"}});
  garbage.headers.emplace_back("x-enc", "aes-256-gcm");
  fake_.on("GET", "/api/v1/agreements", garbage);
  EXPECT_EQ(platform_agreements(*client_),
            json({{"ok", false}, {"reason_code", "ENC_DECRYPT"}, {"detail", "加密响应解密失败"}}));
  // A reply that fails to decrypt does not drop the cached key.
  EXPECT_EQ(client_->boot_key(), fake_.boot_key());
  // A refused confirmation stores nothing and records nothing.
  fake_.on("POST", std::string(kConfirm), CloudReply::error(400, "VERSION_STALE", "版本已过期"));
  // The platform refuses the confirmation with its own code.
  EXPECT_EQ(platform_confirm_agreement(*client_, *audit_, "u0", "p0"),
            json({{"ok", false}, {"reason_code", "VERSION_STALE"}, {"detail", "版本已过期"}}));
  // Nothing is stored and nothing is audited for the refused confirmation.
  EXPECT_FALSE(setting(kAgreeConfirmedSetting));
  EXPECT_TRUE(audit_->snapshot().empty());
  // Unreachable platform: the plain fallback's network error.
  set(kEndpointSetting, "http://127.0.0.1:1");
  const auto offline = make_client();
  const auto reply = platform_agreements(*offline);
  EXPECT_EQ(reply["reason_code"], "NETWORK_ERROR");
  // The announcement route still answers ok, with a null announcement.
  EXPECT_EQ(platform_announcement(*offline), json({{"ok", true}, {"announcement", nullptr}}));
}

// Empty versions are sent as empty strings. With no login there is no Authorization header.
TEST_F(PlatformBoot, EmptyVersionsAreForwardedAsGiven) {
  EXPECT_EQ(platform_confirm_agreement(*client_, *audit_, "", "")["ok"], true);
  const auto sent = fake_.requests_to("POST", std::string(kConfirm)).at(0);
  EXPECT_EQ(sent.body, json({{"privacy_version", ""}, {"user_version", ""}}));
  EXPECT_FALSE(sent.header("Authorization").has_value());
  set(kAgreeServerSetting, R"({"privacy_version":"p1","user_version":"u1"})");
  // A stored confirmation of empty versions disagrees with a server record of p1 and u1.
  EXPECT_EQ(platform_agree_status(*client_)["needs_confirm"], true);
  set(kAgreeServerSetting, R"({"privacy_version":"","user_version":""})");
  // It agrees with a server record whose versions are also empty.
  EXPECT_EQ(platform_agree_status(*client_)["needs_confirm"], false);
}

TEST_F(PlatformBoot, AgreementStatusAndUpdateState) {
  struct Case {
    const char* name;
    std::optional<std::string> confirmed;
    std::optional<std::string> server;
    bool needs_confirm;
  };
  const std::string same = R"({"privacy_version":"p1","user_version":"u1"})";
  // Cases: either record missing, ts ignored, a number against text, a field missing from both or
  // from one, and an unparseable server record.
  const std::vector<Case> cases = {
      {"neither", {}, {}, true},
      {"no server record", R"({"privacy_version":"p1","ts":5,"user_version":"u1"})", {}, true},
      {"no confirmation", {}, same, true},
      {"same versions, any ts", R"({"privacy_version":"p1","ts":99,"user_version":"u1"})", same,
       false},
      {"number against text", R"({"privacy_version":"p1","user_version":"1"})",
       R"({"privacy_version":"p1","user_version":1})", true},
      {"missing from both", R"({"user_version":"u1"})", R"({"user_version":"u1"})", false},
      {"missing from one", R"({"user_version":"u1"})", same, true},
      {"server not JSON", same, "{oops", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are deleted first and only the present ones are set, so no case inherits the
    // previous case's records.
    for (auto [key, value] : {std::pair{kAgreeConfirmedSetting, c.confirmed},
                              std::pair{kAgreeServerSetting, c.server}}) {
      (void)store::delete_setting(*store_, key);
      if (value) set(key, *value);
    }
    const json reply = platform_agree_status(*client_);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["needs_confirm"], c.needs_confirm);
    // The server record is echoed as parsed, except the unparseable one, which reads as null.
    if (c.server && std::string_view(c.name) != "server not JSON") {
      EXPECT_EQ(reply["server"], json::parse(*c.server));
    } else {
      EXPECT_EQ(reply["server"], nullptr);
    }
  }

  // An absent update setting and an unparseable one both read as null; valid JSON comes back
  // exactly as stored.
  EXPECT_EQ(platform_update_state(*store_), json({{"ok", true}, {"update", nullptr}}));
  set(kUpdateSetting, "not json");
  EXPECT_EQ(platform_update_state(*store_), json({{"ok", true}, {"update", nullptr}}));
  const json notice = {{"version", "1.0.5"}, {"notes", "修复"}, {"url", "https://example.test/u"},
                       {"sha256", std::string(64, 'a')}, {"force", false}, {"channel", "stable"}};
  set(kUpdateSetting, notice.dump());
  EXPECT_EQ(platform_update_state(*store_), json({{"ok", true}, {"update", notice}}));
}

}  // namespace
}  // namespace velkor::cloud
