#include "os/thread_slice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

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

bool read_attr(SchedAttr& attr) {
  return syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

}  // namespace

bool request_short_slice(std::chrono::microseconds slice) {
  SchedAttr attr;
  if (!read_attr(attr)) return false;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return false;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

std::chrono::nanoseconds current_slice() {
  SchedAttr attr;
  if (!read_attr(attr)) return std::chrono::nanoseconds{0};
  return std::chrono::nanoseconds{static_cast<std::int64_t>(attr.runtime)};
}

}  // namespace velkor::os
