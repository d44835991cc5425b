/*
 * Checks platform_api_error against a table of status and body pairs that covers malformed,
 * partial and out-of-range bodies. Also checks the display text for both error origins, and that
 * among framework errors only transport failures are retryable.
 */
#include "qqapi/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qqapi/platform_error.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;

// One expectation row: status and body go in, and the remaining fields are what platform_api_error
// must produce from them.
struct PlatformCase {
  const char* name;
  std::uint16_t status;
  json body;
  std::uint32_t code;
  const char* message;
  const char* trace_id;
  bool retryable;
};

TEST(PlatformApiError, ReadsCodeMessageTraceAndRetryRule) {
  // Non-object bodies (null, a string, an array) must fall back to the status as the code and to
  // "HTTP <status>" as the message. A code of another JSON type or past int64 falls back the same
  // way. A negative integer, or one wider than 32 bits, is kept after wrap-around.
  const PlatformCase cases[] = {
      {"full body",
       404,
       {{"code", 11241}, {"message", "x"}, {"trace_id", "t"}},
       11241,
       "x",
       "t",
       false},
      {"empty body", 502, nullptr, 502, "HTTP 502", "", true},
      {"429 with code 0", 429, {{"code", 0}}, 0, "HTTP 429", "", true},
      {"retry code on 400", 400, {{"code", 304018}, {"message", "m"}}, 304018, "m", "", true},
      {"code 22009", 400, {{"code", 22009}}, 22009, "HTTP 400", "", true},
      {"code 50002", 403, {{"code", 50002}}, 50002, "HTTP 403", "", true},
      {"5xx whatever the code", 503, {{"code", 11}}, 11, "HTTP 503", "", true},
      {"string code", 400, {{"code", "11241"}, {"message", 5}}, 400, "HTTP 400", "", false},
      {"fraction code", 400, {{"code", 1.5}}, 400, "HTTP 400", "", false},
      {"html page", 500, "<html>bad gateway</html>", 500, "HTTP 500", "", true},
      {"array body", 404, json::array({1}), 404, "HTTP 404", "", false},
      {"negative code", 400, {{"code", -1}}, 4294967295u, "HTTP 400", "", false},
      {"code beyond 32 bits", 400, {{"code", 4294967296LL + 7}}, 7, "HTTP 400", "", false},
      {"code beyond int64", 400, {{"code", 18446744073709551615ULL}}, 400, "HTTP 400", "", false},
      {"trace id not text", 401, {{"code", 11}, {"trace_id", 9}}, 11, "HTTP 401", "", false},
  };
  for (const auto& c : cases) {
    // Tags each failure with the row name, since every row runs inside this one test.
    SCOPED_TRACE(c.name);
    ApiError e = platform_api_error(c.status, c.body);
    EXPECT_TRUE(e.from_platform);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.trace_id, c.trace_id);
    // A 5xx status or 429 makes the error retryable even when the body's code is not one of the
    // retryable codes, as the 503 and 429 rows show.
    EXPECT_EQ(e.retryable, c.retryable);
  }
}

TEST(ApiErrorDisplay, NamesOriginCodeMessageAndTrace) {
  EXPECT_EQ(fmt_api_error(
                platform_api_error(404, {{"code", 11241}, {"message", "x"}, {"trace_id", "t"}})),
            "平台错误 code=11241: x (trace_id=t)");
  EXPECT_EQ(fmt_api_error(framework_api_error(kErrBadRequest, "缺少消息体")),
            "框架错误 code=1004: 缺少消息体 (trace_id=)");
}

// Covers the other three framework codes first, then 1003 on its own. Last it checks
// payload_json_error, whose 1004 code must not be retryable.
TEST(FrameworkApiError, OnlyTransportFailuresAreRetryable) {
  for (std::uint32_t code : {kErrBotNotRegistered, kErrToken, kErrBadRequest}) {
    ApiError e = framework_api_error(code, "m");
    EXPECT_FALSE(e.retryable) << code;
    EXPECT_FALSE(e.from_platform);
    EXPECT_TRUE(e.trace_id.empty());
  }
  EXPECT_TRUE(framework_api_error(kErrTransport, "m").retryable);

  ApiError payload = payload_json_error("parse error at 1");
  EXPECT_EQ(payload.code, kErrBadRequest);
  EXPECT_EQ(payload.message, "payload 非合法 JSON: parse error at 1");
  EXPECT_FALSE(payload.retryable);
}

}  // namespace
}  // namespace velkor::qqapi
