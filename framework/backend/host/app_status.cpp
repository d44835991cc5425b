/*
 * Names each status kind and writes a new status through the cell's publishing half, which the
 * cell's own observer and every copy of it then see.
 */
#include "host/app_status.h"

namespace velkor::host {

std::string_view AppStatus::word() const {
  switch (kind) {
    case Kind::kStarting:
      return "starting";
    case Kind::kRunning:
      return "running";
    case Kind::kFailed:
      return "failed";
    case Kind::kDisabled:
      return "disabled";
    case Kind::kStopped:
      return "stopped";
  }
  // Reached only for a kind value outside the five enumerators.
  return "stopped";
}

void set_app_status(StatusCell& cell, AppStatus status) {
  cell.cell_.first.publish(std::move(status));
}

}  // namespace velkor::host
