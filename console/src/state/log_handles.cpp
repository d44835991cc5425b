/*
 * Keeps the log writers' guards and their console writers; close_at_once abandons each console
 * writer before dropping the guards as close does.
 */
#include "console/src/state/log_handles.h"

#include <utility>

#include "core/log_writer.h"

namespace velkor::console {

void LogGuard::keep(std::vector<std::shared_ptr<log::WriterGuard>> guards) {
  std::scoped_lock lock(mutex_, consoles_mutex_);
  for (auto& g : guards) {
    for (auto& writer : g->attached()) consoles_.push_back(std::move(writer));
    guards_.push_back(std::move(g));
  }
}

void LogGuard::close() {
  std::lock_guard lock(mutex_);
  guards_.clear();
}

void LogGuard::close_at_once() {
  {
    // This lock is released before close, so abandoning never waits behind a close that holds
    // mutex_.
    std::lock_guard lock(consoles_mutex_);
    for (const auto& writer : consoles_) writer->abandon();
  }
  close();
}

}  // namespace velkor::console
