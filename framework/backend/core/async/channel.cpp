/*
 * Gives the fixed message text for each TrySendError value.
 */
#include "core/async/channel.h"

namespace velkor::core {

std::string_view try_send_error_text(TrySendError error) {
  switch (error) {
    case TrySendError::kFull:
      return "no available capacity";
    case TrySendError::kClosed:
      return "channel closed";
  }
  // Any value outside the enum reads as a closed channel.
  return "channel closed";
}

}  // namespace velkor::core
