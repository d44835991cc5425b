/*
 * Builds the default reconnect delays and maps each session status kind to its word.
 */
#include "gateway/session_types.h"

namespace velkor::gateway {

std::vector<std::chrono::milliseconds> default_backoff() {
  using std::chrono::seconds;
  // Each call returns a fresh list of six delays in ascending order.
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(30)};
}

std::string_view SessionStatus::word() const {
  switch (kind) {
    case Kind::kStarting:
      return "starting";
    case Kind::kRunning:
      return "running";
    case Kind::kReconnecting:
      return "reconnecting";
    case Kind::kStopped:
      return "stopped";
    case Kind::kFatal:
      return "fatal";
  }
  // Reached only when kind holds a value outside the enum, which is reported as fatal.
  return "fatal";
}

}  // namespace velkor::gateway
