#include "os/thread_slice.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "core/errno_text.h"

namespace velkor::os {
namespace {

// The kernel's `struct sched_attr` (include/uapi/linux/sched/types.h), which glibc 2.36 does not
// declare; for the normal policy, `runtime` is the slice in nanoseconds.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
  std::uint32_t util_min = 0;
  std::uint32_t util_max = 0;
};

// SCHED_FLAG_RESET_ON_FORK (include/uapi/linux/sched.h): a thread started by this one gets the
// default slice, nice values below 0 and the normal policy instead of this thread's.
constexpr std::uint64_t kResetOnFork = 0x01;

bool read_attr(SchedAttr& attr) {
  return syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

// What request_short_slice does, with the reason when the slice does not apply.
std::expected<std::chrono::nanoseconds, std::string> ask_for_slice(
    std::chrono::microseconds slice) {
  SchedAttr attr;
  if (!read_attr(attr)) return std::unexpected(core::errno_text("sched_getattr", errno));
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) {
    return std::unexpected(
        fmt::format("线程的调度策略不是 SCHED_OTHER 或 SCHED_BATCH（{}）", attr.policy));
  }
  attr.size = sizeof attr;
  attr.flags = kResetOnFork;
  attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    return std::unexpected(core::errno_text("sched_setattr", errno));
  }
  const auto held = current_slice();
  if (held.count() == 0) return std::unexpected("内核不保存线程自己的时间片（Linux 6.12 之前）");
  return held;
}

}  // namespace

bool request_short_slice(std::chrono::microseconds slice) {
  return ask_for_slice(slice).has_value();
}

std::chrono::nanoseconds current_slice() {
  SchedAttr attr;
  if (!read_attr(attr)) return std::chrono::nanoseconds{0};
  return std::chrono::nanoseconds{static_cast<std::int64_t>(attr.runtime)};
}

std::expected<std::chrono::nanoseconds, std::string> probe_short_slice(
    std::chrono::microseconds slice) {
  std::expected<std::chrono::nanoseconds, std::string> outcome = std::unexpected("线程创建失败");
  try {
    std::thread([&] { outcome = ask_for_slice(slice); }).join();
  } catch (const std::system_error&) {
  }
  return outcome;
}

}  // namespace velkor::os
