// The real 60 s limit of a host call (label "slow").
#include <gtest/gtest.h>

#include "testing/ffi_test_support.h"

namespace velkor::host_calls {
namespace {

using namespace velkor::host::testing;

class HostCallLimitTest : public FfiTest {};

TEST_F(HostCallLimitTest, AnAnswerLaterThanSixtySecondsTimesOut) {
  auto relay = std::make_shared<TestRelay>();
  host_->set_ai_relay(relay);
  // The relay answers after 65 s, past the default 60 s limit, so the call must give up first.
  relay->reply_with(std::string("late"), std::chrono::seconds(65));
  const HostApi api = context_for("app", {});
  v2::FfiRequest request;
  request.mutable_ai_chat()->add_messages()->set_role("user");
  request.mutable_ai_chat()->mutable_messages(0)->set_content("x");
  const auto started = std::chrono::steady_clock::now();
  const auto response = call(api, request);
  // The call may not give up before the whole limit has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(response.result_case(), v2::FfiResponse::RESULT_NOT_SET);
  // The retryable time-out code; the message names the limit in whole seconds because 60000 ms
  // divides evenly by 1000.
  EXPECT_EQ(response.error().code(), 1003);
  EXPECT_EQ(response.error().message(), "宿主调用超时（60s）");
  EXPECT_TRUE(response.error().retryable());
}

}  // namespace
}  // namespace velkor::host_calls
