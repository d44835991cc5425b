/*
 * Runs a callable on a newly created pthread whose stack size is set explicitly, then joins it.
 * The job record lives on the caller's stack and is shared with the thread. The join comes before
 * the return, which keeps that record alive for the thread's whole run. Any exception the thread
 * stored in the record is then rethrown on the caller.
 */
#include "os/stack_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "core/errno_text.h"

namespace velkor::os {
namespace {

struct Job {
  std::function<void()> work;
  std::exception_ptr failure;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->work();
  } catch (...) {
    // The exception is stored instead of leaving the start routine, so the caller can rethrow it
    // after the join.
    job->failure = std::current_exception();
  }
  return nullptr;
}

std::size_t round_up_to_pages(std::size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const auto min_bytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  // The size is first raised to the system minimum and then rounded up to whole pages; for
  // example, 10000 bytes with 4096-byte pages becomes 12288.
  if (bytes < min_bytes) bytes = min_bytes;
  if (bytes > SIZE_MAX - p) return bytes;  // pthread_create refuses it
  return (bytes + p - 1) / p * p;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work) {
  pthread_attr_t attr;
  // The pthread functions return the error number instead of setting errno.
  if (int e = pthread_attr_init(&attr)) return std::unexpected(core::errno_text(e));
  Job job{.work = std::move(work), .failure = nullptr};
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attr, round_up_to_pages(stack_bytes));
  if (e == 0) e = pthread_create(&thread, &attr, run_job, &job);
  // The attributes are destroyed on every path; a thread already created does not depend on them.
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(core::errno_text(e));
  // The job must outlive the thread, so nothing returns before the join.
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return {};
}

}  // namespace velkor::os
