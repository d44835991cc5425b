// The threads of this process as /proc/self/task shows them, for tests that check who started
// a thread and that it is gone again.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::test {

// The names of the live threads of this process (each cut to 15 bytes by the system).
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm)) names.push_back(std::move(comm));
  }
  return names;
}

// How many live threads are named `name` (give it cut to 15 bytes).
inline int threads_named(std::string_view name) {
  int count = 0;
  for (const auto& comm : thread_names()) {
    if (comm == name) ++count;
  }
  return count;
}

}  // namespace velkor::test
