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

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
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

// Threads that publish at once: one state wins, and every reader sees nothing or that one.
TEST(FwSlot, OneOfManyStatesPublishedAtOnceWins) {
  FwSlot slot;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const FrameworkState>> states;
  for (int i = 0; i < kThreads; ++i) states.push_back(std::make_shared<const FrameworkState>());
  std::atomic<int> stored = 0;
  std::atomic<int> foreign = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (slot.set(states[i])) ++stored;
      for (int k = 0; k < 1000; ++k) {
        const auto seen = slot.get();
        if (seen && std::find(states.begin(), states.end(), seen) == states.end()) ++foreign;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, 1) << stored << " of " << kThreads << " calls said they stored their state";
  EXPECT_EQ(foreign, 0) << "readers saw a state nobody published";
  const auto held = slot.get();
  EXPECT_NE(std::find(states.begin(), states.end(), held), states.end())
      << "the slot holds " << held.get() << ", none of the published states";
}

}  // namespace
}  // namespace velkor::console
