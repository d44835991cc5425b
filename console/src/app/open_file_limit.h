// The number of files and sockets the program may hold open at once.
#pragma once

#include <cstddef>

namespace velkor::console {

// Raises the process's soft limit of open files to its hard limit (the default soft limit,
// 1024, is soon reached by the console's connections, the bots' sessions and the store
// together) and answers the soft limit now in force, 0 when it cannot be read. Children started
// later inherit it.
std::size_t raise_open_file_limit();

}  // namespace velkor::console
