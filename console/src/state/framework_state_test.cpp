// Included first, so what the checks below see is what the header pulls in by itself.
#include "console/src/state/framework_state.h"

// What the header pulled in, told by the include guards of the standard library (libstdc++) and
// of Asio, read here before anything else is included: a guard that is a defined macro expands
// to something other than its own name.
#define VELKOR_QUOTED(x) #x
#define VELKOR_EXPANDED(x) VELKOR_QUOTED(x)
#define VELKOR_PULLED(header, guard) {header, !same_text(#guard, VELKOR_EXPANDED(guard))}

namespace {

template <decltype(sizeof 0) N, decltype(sizeof 0) M>
constexpr bool same_text(const char (&a)[N], const char (&b)[M]) {
  if (N != M) return false;
  for (decltype(sizeof 0) i = 0; i < N; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct Pulled {
  const char* header;
  bool pulled;
};

constexpr Pulled kPulled[] = {
    VELKOR_PULLED("<thread>", _GLIBCXX_THREAD),
    VELKOR_PULLED("<future>", _GLIBCXX_FUTURE),
    VELKOR_PULLED("<mutex>", _GLIBCXX_MUTEX),
    VELKOR_PULLED("<filesystem>", _GLIBCXX_FILESYSTEM),
    VELKOR_PULLED("<chrono>", _GLIBCXX_CHRONO),
    VELKOR_PULLED("<vector>", _GLIBCXX_VECTOR),
    VELKOR_PULLED("Boost.Asio", BOOST_ASIO_DETAIL_CONFIG_HPP),
};

}  // namespace

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "admin/admin_context.h"
#include "console/src/state/framework_tasks.h"
#include "console/src/state/log_handles.h"

namespace velkor::console {
namespace {

// Most of the console includes the state's header: it points to the framework's parts and
// pulls in no header of threads, files, time, containers or Asio.
TEST(FrameworkStateHeader, PullsInNoHeavyHeader) {
  for (const auto& [header, pulled] : kPulled) {
    EXPECT_FALSE(pulled) << "framework_state.h pulls in " << header;
  }
}

// A new state has its log guard, live-log slot and tasks, all empty; its parts and shutdown
// signal are start-up's to set.
TEST(FrameworkStateHeader, ANewStateHasItsHandlesAndNoParts) {
  const FrameworkState state;
  ASSERT_TRUE(state.log_guard && state.log_stream_cancel && state.tasks)
      << "log_guard " << bool(state.log_guard) << ", log_stream_cancel "
      << bool(state.log_stream_cancel) << ", tasks " << bool(state.tasks);
  EXPECT_EQ(state.log_stream_cancel->token, nullptr);
  EXPECT_FALSE(state.tasks->dispatch_thread.joinable());
  EXPECT_FALSE(state.tasks->loader_thread.joinable());
  EXPECT_EQ(state.admin, nullptr);
  EXPECT_EQ(state.shutdown, nullptr);
}

// The slot keeps the first state it is given and refuses any later one.
TEST(FwSlot, KeepsTheFirstStateOnly) {
  FwSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  const auto first = std::make_shared<const FrameworkState>();
  const auto second = std::make_shared<const FrameworkState>();
  EXPECT_TRUE(slot.set(first));
  EXPECT_FALSE(slot.set(second)) << "a second state replaced the first";
  EXPECT_EQ(slot.get(), first) << "the slot holds " << slot.get().get() << ", not the first state "
                               << first.get();
}

}  // namespace
}  // namespace velkor::console
