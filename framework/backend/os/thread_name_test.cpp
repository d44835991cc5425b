/*
 * Checks the UTF-8-aware cut of thread names, and that a name set on a thread reads back cut.
 */
#include "os/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velkor::os {
namespace {

TEST(ThreadName, CutsToFifteenBytesAtACharacterBoundary) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"velkor-dispatch", "velkor-dispatch"},
      {"velkor-app-ev-demo", "velkor-app-ev-d"},
      {"velkor-app-ev-\xe5\xba\x94\xe7\x94\xa8", "velkor-app-ev-"},  // a 3-byte char at byte 14
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_name_for(c.in), c.out) << c.in;
}

TEST(ThreadName, NamesTheCallingThread) {
  std::string seen;
  // The name is set on a thread of its own, so the test's thread keeps its name.
  std::thread([&] {
    set_current_thread_name("velkor-app-ev-echo");
    seen = current_thread_name();
  }).join();
  // 18 bytes are cut to the first 15.
  EXPECT_EQ(seen, "velkor-app-ev-e");
}

}  // namespace
}  // namespace velkor::os
