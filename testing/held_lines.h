// A line output that takes no line until the test lets it, as standard output does when the
// program's output goes to a pipe nobody reads: a write waits until there is room.
//
//   auto console = std::make_shared<HeldLines>();
//   auto built = log::build_logger(config, {}, {.console = console});
//   ... code under test logs, and must not wait for the console ...
//   console->release();   // the reader catches up: every line arrives, in order
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_writer.h"

namespace velkor::test {

class HeldLines final : public log::LineSink {
 public:
  bool write_line(std::string_view line) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    released_cv_.wait(lock, [&] { return released_; });
    --waiting_;
    lines_.emplace_back(line);
    return true;
  }

  // From now on every line is taken at once, the held ones first.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

  // Writers waiting inside write_line.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int waiting_ = 0;
  std::vector<std::string> lines_;
};

// Releases `lines` when the scope ends, also when a fatal assertion returns early: declared
// after the logger's guards, it lets their writer threads end.
class ReleaseAtScopeEnd {
 public:
  explicit ReleaseAtScopeEnd(HeldLines& lines) : lines_(lines) {}
  ~ReleaseAtScopeEnd() { lines_.release(); }
  ReleaseAtScopeEnd(const ReleaseAtScopeEnd&) = delete;
  ReleaseAtScopeEnd& operator=(const ReleaseAtScopeEnd&) = delete;

 private:
  HeldLines& lines_;
};

}  // namespace velkor::test
