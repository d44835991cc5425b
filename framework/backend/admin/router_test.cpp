// The router's method, path, body and query rules, over a real store in a temporary folder.
#include "admin/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/message_log.h"
#include "testing/admin_test_support.h"

namespace velkor::admin {
namespace {

using nlohmann::json;
using test::AdminFixture;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kSeriesStart = 472'222 * kHour;  // on an hour boundary
constexpr std::int64_t kRecentStart = kSeriesStart + 10 * kHour;

void record(AdminFixture& f, std::int64_t ts, std::string bot_id) {
  f.clock.set(ts);
  store::MessageLogEntry entry;
  entry.bot_id = std::move(bot_id);
  entry.scene = "group";
  entry.target = "G";
  entry.direction = "in";
  entry.status = "received";
  ASSERT_TRUE(store::record_message(*f.store, entry));
}

// Two rows 90 s apart in one hour, for the series; 250 rows later, for the recent events, two of
// them of bots whose ids hold "%20" and a blank.
void seed(AdminFixture& f) {
  record(f, kSeriesStart, "S");
  record(f, kSeriesStart + 90'000, "S");
  for (int i = 0; i < 248; ++i) record(f, kRecentStart + i, "R");
  record(f, kRecentStart + 300, "a%20b");
  record(f, kRecentStart + 301, "a b");
  f.clock.set(kRecentStart + kHour);
}

enum class Expect {
  kReply,            // success; `text` is the reply's beginning
  kUnknown,          // "未知接口: <method> <path without query>"
  kError,            // the error text is `text`
  kErrorContaining,  // the error text contains `text`
};

struct Case {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  Expect expect;
  std::string text = {};
  std::optional<std::size_t> rows = {};      // of /api/events/recent
  std::optional<std::size_t> buckets = {};   // of /api/stats/series
  std::optional<std::string> only_bot = {};  // every row's bot_id
};

std::string route_of(const std::string& path) { return path.substr(0, path.find('?')); }

TEST(AdminRouter, MethodPathBodyAndQueryRules) {
  AdminFixture f;
  seed(f);
  const std::string series = "/api/stats/series?from_ms=" + std::to_string(kSeriesStart) +
                             "&to_ms=" + std::to_string(kSeriesStart + kHour - 1) + "&";
  const std::vector<Case> cases = {
      // Methods and paths: exact, no normalisation, the query is not part of the route.
      {"GET", "/api/overview?x=1", {}, Expect::kReply, R"({"apps":[],"apps_dir":")"},
      {"GET", "/api/overview/", {}, Expect::kUnknown},
      {"GET", "/API/overview", {}, Expect::kUnknown},
      {"GET", "//api/overview", {}, Expect::kUnknown},
      {"get", "/api/overview", {}, Expect::kUnknown},
      {"PUT", "/api/stats", {}, Expect::kUnknown},
      {"GET", "/api/bots/create", {}, Expect::kUnknown},
      {"POST", "/api/overview", {}, Expect::kUnknown},
      {"GET", "/api/nothing?x=1", {}, Expect::kUnknown},
      {"GET", "/api/overview%3Fx", {}, Expect::kUnknown},
      // Record bodies: an absent body reads as {}.
      {"POST", "/api/apps/control", {}, Expect::kErrorContaining, "missing member `app`"},
      {"POST", "/api/apps/control", R"(["demo","stop"])", Expect::kReply,
       R"({"detail":"应用 demo 不存在","ok":false})"},
      {"POST", "/api/apps/control", R"(["demo"])", Expect::kErrorContaining,
       "AppBody takes 2 members in array form, the array holds 1"},
      {"POST", "/api/apps/control", R"({"app":"demo","action":"stop","force":true})",
       Expect::kReply, R"({"detail":"应用 demo 不存在","ok":false})"},
      {"POST", "/api/apps/control", R"({"app":"a","action":"stop","app":"b"})",
       Expect::kErrorContaining, "member `app` given twice"},
      {"POST", "/api/apps/control", R"({"app":5,"action":"stop"})", Expect::kErrorContaining,
       "member `app`: expected text, found integer at line 1"},
      {"POST", "/api/apps/dev/pack", R"({"app":"demo"})", Expect::kReply,
       R"({"detail":"开发者模式未开启（)"},
      {"POST", "/api/apps/dev/pack", R"({"app":"demo","name":"demo"})", Expect::kErrorContaining,
       "member `name` (also as `app`) given twice"},
      {"POST", "/api/config/dev-mode", R"({"enabled":"yes"})", Expect::kErrorContaining,
       "member `enabled`: expected boolean, found text"},
      {"POST", "/api/platform/logout", "not json", Expect::kReply,
       R"({"detail":"已退出平台账号","ok":true})"},
      {"POST", "/api/platform/logout?x=1", {}, Expect::kReply,
       R"({"detail":"已退出平台账号","ok":true})"},
      // Debug injection takes any JSON value.
      {"POST", "/api/debug/inject", "[1,2]", Expect::kReply,
       R"({"detail":"bot_id 与 event_type 不能为空","ok":false})"},
      {"POST", "/api/debug/inject", "{", Expect::kErrorContaining, "at line 1, column 1"},
      // Required query texts: only `name` and `app_key` are decoded.
      {"GET", "/api/apps/ui?name=", {}, Expect::kReply, R"({"detail":"应用  未提供设置面板)"},
      {"GET", "/api/apps/ui?names=demo", {}, Expect::kError, "缺少 name 参数"},
      {"GET", "/api/apps/ui?name=%E4%B8%AD%20x", {}, Expect::kReply, R"({"detail":"应用 中 x )"},
      {"GET", "/api/apps/ui?name=%zz", {}, Expect::kError, "name 参数编码无效"},
      {"GET", "/api/platform/store/app", {}, Expect::kError, "缺少 app_key 参数"},
      {"GET", "/api/platform/store/app?app_key=%4", {}, Expect::kError, "app_key 参数编码无效"},
      {"GET", "/api/platform/store/app?app_key=k%201", {}, Expect::kError,
       "app_key 非法（仅允许字母数字与 . _ -，≤64 字符）"},
      // Query integers: the first piece with a decimal value counts; others count as absent.
      {"GET", series + "bucket_ms=abc&bucket_ms=60000", {}, Expect::kReply, "", {}, 2},
      {"GET", series + "bucket_ms=+5", {}, Expect::kReply, "", {}, 2},
      {"GET", series + "bucket_ms=1e3", {}, Expect::kReply, "", {}, 1},
      {"GET", series, {}, Expect::kReply, "", {}, 1},
      // `limit` clamping and literal text filters.
      {"GET", "/api/events/recent?limit=0", {}, Expect::kReply, "", 1},
      {"GET", "/api/events/recent?limit=1", {}, Expect::kReply, "", 1},
      {"GET", "/api/events/recent?limit=2", {}, Expect::kReply, "", 2},
      {"GET", "/api/events/recent?limit=-7", {}, Expect::kReply, "", 1},
      {"GET", "/api/events/recent?limit=500", {}, Expect::kReply, "", 200},
      {"GET", "/api/events/recent?limit=200", {}, Expect::kReply, "", 200},
      {"GET", "/api/events/recent", {}, Expect::kReply, "", 30},
      {"GET", "/api/events/recent?limit=abc", {}, Expect::kReply, "", 30},
      {"GET", "/api/events/recent?bot_id=&limit=200", {}, Expect::kReply, "", 200},
      {"GET", "/api/events/recent?bot_id=a%20b", {}, Expect::kReply, "", 1, {}, "a%20b"},
      {"GET",
       "/api/events/recent?bot_id=R&bot_id=S&limit=500",
       {},
       Expect::kReply,
       "",
       200,
       {},
       "R"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or("<none>"));
    const auto answer = f.request(c.method, c.path, c.body);
    switch (c.expect) {
      case Expect::kReply: {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->starts_with(c.text)) << *answer;
        const auto reply = json::parse(*answer);
        if (c.rows) {
          EXPECT_EQ(reply["rows"].size(), *c.rows);
          if (c.only_bot) {
            for (const auto& row : reply["rows"]) EXPECT_EQ(row["bot_id"], *c.only_bot);
          }
        }
        if (c.buckets) {
          EXPECT_EQ(reply["buckets"].size(), *c.buckets) << *answer;
        }
        break;
      }
      case Expect::kUnknown:
        EXPECT_EQ(answer, std::unexpected("未知接口: " + c.method + " " + route_of(c.path)));
        break;
      case Expect::kError:
        EXPECT_EQ(answer, std::unexpected(c.text));
        break;
      case Expect::kErrorContaining:
        ASSERT_FALSE(answer) << *answer;
        EXPECT_NE(answer.error().find(c.text), std::string::npos) << answer.error();
        break;
    }
  }
}

TEST(AdminRouter, EveryRouteOfTheTableAnswersWithoutFailingOnAGoodRequest) {
  // 15 GET and 19 POST routes; none is unknown and none fails for a reason of its own when its
  // arguments are good.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/overview"},
      {"GET", "/api/stats"},
      {"GET", "/api/stats/series"},
      {"GET", "/api/events/recent"},
      {"GET", "/api/apps/ui?name=x"},
      {"GET", "/api/apps/dev/list"},
      {"GET", "/api/platform/status"},
      {"GET", "/api/platform/agreements"},
      {"GET", "/api/platform/agree-status"},
      {"GET", "/api/platform/announcement"},
      {"GET", "/api/platform/update-state"},
      {"GET", "/api/platform/store/apps"},
      {"GET", "/api/platform/store/app?app_key=k"},
      {"GET", "/api/platform/store/updates"},
      {"GET", "/api/platform/store/installed"},
      {"POST", "/api/bots/create"},
      {"POST", "/api/bots/update"},
      {"POST", "/api/bots/delete"},
      {"POST", "/api/bots/control"},
      {"POST", "/api/setup/qq-credential-check"},
      {"POST", "/api/apps/control"},
      {"POST", "/api/apps/ui-call"},
      {"POST", "/api/apps/meta"},
      {"POST", "/api/apps/bindings"},
      {"POST", "/api/apps/dev/meta"},
      {"POST", "/api/apps/dev/pack"},
      {"POST", "/api/apps/dev/remove"},
      {"POST", "/api/config/dev-mode"},
      {"POST", "/api/debug/inject"},
      {"POST", "/api/platform/login"},
      {"POST", "/api/platform/logout"},
      {"POST", "/api/platform/agreement/confirm"},
      {"POST", "/api/platform/store/install"},
      {"POST", "/api/platform/store/uninstall"},
  };
  const std::string good_body =
      R"({"bot_id":"1","app_secret":"s","app":"a","action":"stop","name":"n","enabled":true,)"
      R"("username":"u","password":"p","appid":"x","user_version":"1","privacy_version":"1",)"
      R"("event_type":"T"})";
  AdminFixture f;
  f.dev_mode = true;  // the developer routes refuse otherwise
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // DevMetaBody and friends know `name` and `app` as one member: give each its own body.
    std::string body = good_body;
    if (path.starts_with("/api/apps/dev/") || path == "/api/platform/store/uninstall") {
      body = R"({"name":"n"})";
    }
    const auto answer = f.request(method, path, body);
    if (answer) continue;
    // The store's catalogue routes need a cloud account session, which this fixture has not.
    if (path.starts_with("/api/platform/store/app")) {
      EXPECT_EQ(answer.error(), "尚未登录平台账号");
      continue;
    }
    ADD_FAILURE() << answer.error();
  }
}

}  // namespace
}  // namespace velkor::admin
