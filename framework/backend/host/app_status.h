// The state of one registered app, and the watch cell that publishes it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/async/watch.h"

namespace velkor::host {

struct AppStatus {
  enum class Kind { kStarting, kRunning, kFailed, kDisabled, kStopped };

  Kind kind = Kind::kStarting;
  std::string detail;  // why, for kFailed; empty otherwise

  static AppStatus starting() { return {Kind::kStarting, {}}; }
  static AppStatus running() { return {Kind::kRunning, {}}; }
  static AppStatus failed(std::string why) { return {Kind::kFailed, std::move(why)}; }
  static AppStatus disabled() { return {Kind::kDisabled, {}}; }
  static AppStatus stopped() { return {Kind::kStopped, {}}; }

  // "starting", "running", "failed", "disabled" or "stopped".
  std::string_view word() const;

  bool operator==(const AppStatus&) const = default;
};

// Holds an app's current status. Any thread may read or change it; observers (copies of
// observe()) wake once per change.
class StatusCell {
 public:
  explicit StatusCell(AppStatus initial) : cell_(core::make_watch<AppStatus>(std::move(initial))) {}

  AppStatus get() const { return cell_.second.get(); }
  core::WatchObserver<AppStatus> observe() const { return cell_.second; }

 private:
  friend void set_app_status(StatusCell& cell, AppStatus status);
  // The cell keeps one observer of its own so that publishing always takes effect.
  std::pair<core::WatchPublisher<AppStatus>, core::WatchObserver<AppStatus>> cell_;
};

// Replaces the status and wakes every observer; the last writer wins.
void set_app_status(StatusCell& cell, AppStatus status);

}  // namespace velkor::host
