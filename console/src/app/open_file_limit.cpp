/*
 * Raises RLIMIT_NOFILE with getrlimit and setrlimit.
 */
#include "console/src/app/open_file_limit.h"

#include <sys/resource.h>

namespace velkor::console {

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When setrlimit fails, the soft limit read earlier is answered unchanged.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace velkor::console
