/*
 * Tests media_upload_call against a scripted fake platform. They cover the order of refusals
 * before any request is sent, the JSON body for a url versus raw data, lenient reading of the
 * reply, platform errors, and the longer upload time limits. Each FakePlatform records the
 * requests that reach it, so a test can check both what was sent and that nothing was sent.
 */
#include "qqapi/media.h"

#include <gtest/gtest.h>

#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using test::FakePlatform;
using test::kBot;
using test::ScriptedReply;

// Always sets filename "a.png". The upload never sends a filename, so no expected body below
// contains one.
UploadMediaRequest upload(Target target, int file_type, std::string url, std::string data) {
  UploadMediaRequest r;
  r.target = std::move(target);
  r.file_type = file_type;
  r.url = std::move(url);
  r.file_data = std::move(data);
  r.filename = "a.png";
  return r;
}

// Each case passes every check before its own, so each message pins the order. The channel case
// with file_type 0, no url and no data still gets the channel refusal, so scene comes before
// url/data and file_type. The group ".." case passes all request checks and is refused only by
// path_segment.
TEST(MediaUpload, RefusesInOrderBeforeSending) {
  struct Case {
    UploadMediaRequest request;
    const char* message;
  } cases[] = {
      {upload(Target{}, 1, "http://x", ""), "缺少发送目标"},
      {upload(ChannelTarget{"g", "c", false}, 0, "", ""),
       "频道场景无需预上传（消息内直接携带 image/file_image）"},
      {upload(ChannelTarget{"g", "c", true}, 1, "http://x", ""),
       "频道场景无需预上传（消息内直接携带 image/file_image）"},
      {upload(UserTarget{"u"}, 0, "", ""), "url 与 file_data 至少提供一项"},
      {upload(GroupTarget{"g"}, 5, "http://x", ""),
       "file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"},
      {upload(GroupTarget{"g"}, 0, "http://x", ""),
       "file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"},
      {upload(GroupTarget{".."}, 1, "http://x", ""), "路径标识非法: \"..\""},
  };
  // One platform serves all cases because none of them may reach it.
  FakePlatform p;
  for (const auto& c : cases) {
    auto got = media_upload_call(p.client(), kBot, c.request);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.message));
  }
  // An empty request log proves that every refusal happened before sending.
  EXPECT_TRUE(p.fake.requests().empty());
}

// In the url case, "ignored" data is not sent at all. In the data case, the string is built with
// an explicit length of 3 so that its NUL byte is kept. Those 3 bytes encode to 4 Base64
// characters with no padding.
TEST(MediaUpload, PostsUrlOrBase64DataAndReadsTheFileInfo) {
  struct Case {
    const char* name;
    UploadMediaRequest request;
    const char* path;
    json body;
  } cases[] = {
      {"url wins over data",
       upload(UserTarget{"u1"}, 2, "http://v.mp4", "ignored"),
       "/v2/users/u1/files",
       {{"file_type", 2}, {"srv_send_msg", false}, {"url", "http://v.mp4"}}},
      {"data as base64",
       upload(GroupTarget{"g1"}, 4, "", std::string("hi\0", 3)),
       "/v2/groups/g1/files",
       {{"file_type", 4}, {"srv_send_msg", false}, {"file_data", "aGkA"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.fake.on(
        "POST", c.path,
        ScriptedReply::json(200, {{"file_uuid", "fu"}, {"ttl", "3600"}, {"file_info", "FI"}}));
    auto got = media_upload_call(p.client(), kBot, c.request);
    // On failure, the formatted error is printed so the cause is visible.
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    EXPECT_EQ(*got, (UploadMediaResult{"fu", 3600, "FI"}));
    auto sent = p.fake.requests_to("POST", c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), c.body);
  }

  // This reply has ttl 1.5 and no other fields. The result is all defaults rather than an error: a
  // non-integer ttl is 0 and the missing texts are empty.
  FakePlatform p;
  p.fake.on("POST", "/v2/users/u1/files", ScriptedReply::json(200, {{"ttl", 1.5}}));
  EXPECT_EQ(media_upload_call(p.client(), kBot, upload(UserTarget{"u1"}, 1, "http://i", "")),
            (UploadMediaResult{"", 0, ""}));
  // The error takes the body's code rather than the status. It is retryable because the status is
  // at least 500, per platform_api_error.
  p.fake.on("POST", "/v2/groups/g1/files",
            ScriptedReply::json(500, {{"code", 850027}, {"message", "busy"}}));
  auto err = media_upload_call(p.client(), kBot, upload(GroupTarget{"g1"}, 1, "http://i", ""));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code, 850027u);
  EXPECT_TRUE(err.error().retryable);
}

TEST(MediaUpload, RunsUnderTheUploadLimits) {
  // Slower than the total limit of other calls, but never near the stall limit without a byte.
  const std::string done = json{{"file_uuid", "fu"}, {"ttl", 60}, {"file_info", "FI"}}.dump();
  ScriptedReply slow{200, {{"Content-Type", "application/json"}}, done, {}};
  // The per-byte pace is 2 * total / size in milliseconds, so the whole body takes about twice the
  // short total limit. Integer division makes it slightly less. A byte arrives every pace
  // interval, so the stall limit is never hit.
  slow.pace = std::chrono::milliseconds(2 * test::kShortLimits.total.count() / done.size());

  // kShortLimits is passed to the fake platform. The call still succeeds because media_upload_call
  // runs under the client's upload limits.
  FakePlatform p(/*with_token=*/true, test::kShortLimits);
  p.fake.on("POST", "/v2/users/u1/files", slow);
  auto got = media_upload_call(p.client(), kBot, upload(UserTarget{"u1"}, 2, "http://v.mp4", ""));
  ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
  EXPECT_EQ(*got, (UploadMediaResult{"fu", 60, "FI"}));

  // hang() sends no byte, so the upload fails on the stall limit. The transport error names 2000
  // ms.
  p.fake.on("POST", "/v2/groups/g1/files", ScriptedReply::hang());
  auto stalled =
      media_upload_call(p.client(), kBot, upload(GroupTarget{"g1"}, 2, "http://v.mp4", ""));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), framework_api_error(kErrTransport, std::string("请求失败: ") +
                                                                    std::string(kStalledMessage) +
                                                                    ": 2000 ms 内未收发任何数据"));
}

}  // namespace
}  // namespace velkor::qqapi
