#include "console/src/app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_calls/ffi_runtime.h"
#include "os/thread_name.h"
#include "pipeline/side_tasks.h"
#include "testing/eventually.h"
#include "testing/threads_test_support.h"

namespace velkor::console {
namespace {

using velkor::test::eventually;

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

// Says when the io_context it was added to has been destroyed.
struct GoneMark : boost::asio::execution_context::service {
  static inline boost::asio::execution_context::id id;
  explicit GoneMark(boost::asio::execution_context& context) : service(context) {}
  ~GoneMark() override { *gone = true; }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// Work still queued on the shared executor when the runtime goes may hold what was made on the
// event thread's (the framework's state holds the event path's channels): it is dropped while
// the event thread's io_context is still whole.
TEST(Runtime, WorkLeftOnTheSharedExecutorIsDroppedBeforeTheEventPathsContextGoes) {
  std::optional<bool> events_gone_then;
  {
    Runtime runtime(2, 1);
    auto& events = boost::asio::query(runtime.event_executor(), boost::asio::execution::context);
    const auto events_gone = boost::asio::use_service<GoneMark>(events).gone;
    runtime.stop();
    struct Holder {
      Holder(std::shared_ptr<std::atomic<bool>> gone, std::optional<bool>* seen)
          : events_gone(std::move(gone)), seen(seen) {}
      Holder(const Holder&) = delete;
      Holder& operator=(const Holder&) = delete;
      ~Holder() { *seen = *events_gone; }
      std::shared_ptr<std::atomic<bool>> events_gone;
      std::optional<bool>* seen;
    };
    auto holder = std::make_shared<Holder>(events_gone, &events_gone_then);
    boost::asio::post(runtime.executor(), [holder = std::move(holder)] {});
  }
  ASSERT_TRUE(events_gone_then.has_value()) << "the queued work was never dropped";
  EXPECT_FALSE(*events_gone_then)
      << "the queued work was dropped after the event path's io_context was destroyed";
}

// A blocking call still running when the runtime goes ends while the io_context its caller
// waits on is still there; its caller is dropped, never resumed.
TEST(Runtime, ABlockingCallStillRunningWhenTheRuntimeGoesEndsBeforeItsCallersContext) {
  std::optional<bool> io_gone_when_it_ended;
  std::promise<void> started;
  std::atomic<bool> resumed = false;
  // Outlives the runtime, for the call that may outlive it; the calls capture by reference only
  // (g++ 12 mishandles a temporary lambda with a copied shared_ptr given to a coroutine).
  std::shared_ptr<std::atomic<bool>> io_gone;
  {
    Runtime runtime(2, 1);
    io_gone = boost::asio::use_service<GoneMark>(runtime.io()).gone;
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
          co_await runtime.blocking().run([&] {
            started.set_value();
            // Runs until the io_context goes, or for a while when it does not.
            (void)eventually([&] { return io_gone->load(); }, std::chrono::seconds(2));
            io_gone_when_it_ended = io_gone->load();
          });
          resumed = true;
        },
        boost::asio::detached);
    started.get_future().wait();
  }
  ASSERT_TRUE(io_gone_when_it_ended.has_value()) << "the call never ended";
  EXPECT_FALSE(*io_gone_when_it_ended)
      << "the call ended after the io_context it resumes its caller on was destroyed";
  EXPECT_FALSE(resumed);
}

boost::asio::awaitable<void> name_blocking_thread(host_calls::FfiRuntime& runtime,
                                                  std::promise<std::string>* name) {
  name->set_value(co_await runtime.run_blocking([] { return os::current_thread_name(); }));
}

// Every executor the program runs on belongs to the runtime: once it has stopped, no thread it
// started is left, and the app requests' runtime refuses new work.
TEST(Runtime, StopEndsEveryThreadItStarted) {
  // ThreadSanitizer starts a thread of its own at the first thread a process makes: it is there
  // before the count.
  std::thread([] {}).join();
  const std::size_t before = test::thread_names().size();
  Runtime runtime(2, 1);
  where_it_runs(runtime.executor());
  where_it_runs(runtime.event_executor());
  std::promise<std::string> blocking_thread;
  ASSERT_TRUE(runtime.app_requests()->start(
      name_blocking_thread(*runtime.app_requests(), &blocking_thread), {}));
  EXPECT_EQ(blocking_thread.get_future().get(), host_calls::kFfiThreadName);
  std::promise<void> fetched;
  runtime.side_tasks()->post_profile_fetch([&] { fetched.set_value(); });
  fetched.get_future().get();
  EXPECT_GT(test::thread_names().size(), before);

  runtime.stop();
  std::string left;
  EXPECT_TRUE(eventually([&] {
    const auto names = test::thread_names();
    left.clear();
    for (const auto& name : names) left += name + " ";
    return names.size() <= before;
  })) << "threads left: "
      << left << "(" << before << " before the runtime)";
  EXPECT_EQ(test::threads_named(host_calls::kFfiThreadName), 0);
  EXPECT_FALSE(runtime.app_requests()->start(
      name_blocking_thread(*runtime.app_requests(), &blocking_thread), {}));
}

}  // namespace
}  // namespace velkor::console
