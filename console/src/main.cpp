// velkor: the program entry. Opens the store beside the executable.
#include <fmt/format.h>

#include <cstdio>

#include "console/src/folders.h"
#include "console/src/startup.h"

int main() {
  using namespace velkor;
  const auto folders = console::Folders::under(console::executable_dir());
  auto store = console::open_framework_store(folders);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error());
    return 1;
  }
  return 0;
}
