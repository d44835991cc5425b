#include "console/src/app/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

#include "os/thread_name.h"

namespace velkor::console {
namespace {

struct Where {
  std::thread::id id;
  std::string name;
};

Where where_it_runs(const boost::asio::any_io_executor& executor) {
  return boost::asio::post(executor, boost::asio::use_future([] {
                             return Where{std::this_thread::get_id(), os::current_thread_name()};
                           }))
      .get();
}

// The event path has a thread of its own, named so that it shows in thread lists, and every
// piece of its work runs there; the shared executor's work never does.
TEST(Runtime, EventPathRunsOnItsOwnNamedThread) {
  Runtime runtime(2, 1);
  const Where event = where_it_runs(runtime.event_executor());
  EXPECT_EQ(event.name, kEventThreadName);
  EXPECT_NE(event.id, std::this_thread::get_id());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(where_it_runs(runtime.event_executor()).id, event.id);
    EXPECT_NE(where_it_runs(runtime.executor()).id, event.id);
  }
  runtime.stop();
  runtime.stop();  // idempotent; the destructor stops once more
}

}  // namespace
}  // namespace velkor::console
