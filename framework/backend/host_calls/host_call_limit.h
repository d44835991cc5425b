// How long an app's host_call waits for its answer unless the host is configured otherwise.
#pragma once

#include <chrono>

namespace velkor::host_calls {

inline constexpr std::chrono::milliseconds kHostCallTimeout{60000};

}  // namespace velkor::host_calls
