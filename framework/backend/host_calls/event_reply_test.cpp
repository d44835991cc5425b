// An event from the fake gateway answered by an app through host_call, end to end.
#include <gtest/gtest.h>

#include "store/message_log.h"
#include "testing/event_reply_test_support.h"
#include "testing/host_test_support.h"

namespace velkor::host_calls {
namespace {

using namespace velkor::test;
using velkor::test::ScriptedReply;

// Two group @-messages with different message ids are delivered; each must produce its own passive
// reply to the group's message path, and the outbound log must hold one row per reply.
TEST(EventReply, GroupMessageIsAnsweredWithAPassiveReplyAndLogged) {
  EventReplyHarness h(test_app_library("reply"));
  const std::string path = "/v2/groups/G1/messages";
  // Every POST to the path gets the same scripted success, so both replies go through.
  h.platform().on("POST", path, ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1}}));
  h.start();
  h.deliver_group_at_message("E1", "M1", "G1", "hi");
  h.deliver_group_at_message("E2", "M2", "G1", "again");
  // Replies go out asynchronously, so the test polls until both POSTs have arrived.
  ASSERT_TRUE(eventually([&] { return h.platform().count("POST", path) == 2; }));

  // Each reply answers its own message with the first sequence number of its credential.
  const auto sent = h.platform().requests_to("POST", path);
  const nlohmann::json want[] = {
      {{"content", "echo: hi"}, {"msg_id", "M1"}, {"msg_seq", 1}, {"msg_type", 0}},
      {{"content", "echo: again"}, {"msg_id", "M2"}, {"msg_seq", 1}, {"msg_type", 0}},
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sent[i].json(), want[i]) << i;
  EXPECT_EQ(sent[0].header("Authorization"), "QQBot tok");
  // The M1 credential can still be found after its reply consumed it.
  EXPECT_EQ(h.credentials().find("B", "M1")->uses, 4);

  store::RecentEventsFilter outbound;
  outbound.direction = "out";
  std::vector<store::MessageLogRecord> rows;
  ASSERT_TRUE(eventually([&] {
    rows = store::query_recent_events(h.store(), outbound).value_or(rows);
    return rows.size() == 2;
  }));
  // Timestamps are zeroed so that whole records can be compared exactly.
  for (auto& row : rows) row.ts = 0;
  // The M1 reply sits at rows[1] and the M2 reply at rows[0], so the query lists the later-logged
  // row first.
  EXPECT_EQ(rows[1], (store::MessageLogRecord{0, "B", "echo", "out", "group", "G1", "sent",
                                              std::nullopt, "M1", std::nullopt}));
  EXPECT_EQ(rows[0].correlation_id, "M2");
}

}  // namespace
}  // namespace velkor::host_calls
