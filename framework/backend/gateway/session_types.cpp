#include "gateway/session_types.h"

namespace velkor::gateway {

std::vector<std::chrono::milliseconds> default_backoff() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(30)};
}

std::string_view SessionStatus::word() const {
  switch (kind) {
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::reconnecting:
      return "reconnecting";
    case Kind::stopped:
      return "stopped";
    case Kind::fatal:
      return "fatal";
  }
  return "fatal";
}

}  // namespace velkor::gateway
