#include "qqapi/http.h"

#include <gtest/gtest.h>

#include "qqapi/test_fixture.h"

namespace velkor::qqapi {
namespace {

using testing::FakeQqOpenApi;
using testing::ScriptedReply;

TEST(HttpClient, SendsThePathAsIsAndFollowsNoRedirect) {
  FakeQqOpenApi fake;
  fake.on("GET", "/v2/users/../x", {302, {{"Location", "/elsewhere"}}, "", {}});
  HttpClient http;
  const char* paths[] = {"/v2/users/../x", "/v2/users/%2E%2E/x", "/a/./b?q=%2F"};
  for (const char* path : paths) {
    auto reply = http.send({.method = HttpMethod::Get,
                            .url = fake.base_url() + path,
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kShortLimits});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(sent[0].path, "/v2/users/../x");
  EXPECT_EQ(sent[1].path, "/v2/users/%2E%2E/x");
  EXPECT_EQ(sent[2].path, "/a/./b");
  EXPECT_EQ(sent[2].query, "q=%2F");
}

TEST(HttpClient, CarriesHeadersBothWaysAndRawBodies) {
  FakeQqOpenApi fake;
  fake.on("PUT", "/p", {201, {{"X-Trace", "abc"}}, std::string("r\0w", 3), {}});
  HttpClient http;
  auto put = http.send({.method = HttpMethod::Put,
                        .url = fake.base_url() + "/p",
                        .headers = {{"X-One", "1"}},
                        .body = std::nullopt,
                        .limits = test::kShortLimits});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(find_header(put->headers, "x-trace"), "abc");
  EXPECT_EQ(put->body, std::string("r\0w", 3));

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-One"), "1");
  // A body-less PUT says so, and is not dressed up as a form.
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_FALSE(sent[0].header("Content-Type").has_value());
  EXPECT_FALSE(sent[0].header("Expect").has_value());
}

TEST(HttpClient, RefusesOtherSchemes) {
  HttpClient http;
  auto r = http.send({.method = HttpMethod::Get,
                      .url = "file:///etc/passwd",
                      .headers = {},
                      .body = std::nullopt,
                      .limits = test::kShortLimits});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
}

}  // namespace
}  // namespace velkor::qqapi
