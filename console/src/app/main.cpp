// velkor: runs the bots configured beside the executable until SIGINT or SIGTERM, with the
// console in a browser (--shell web, the default without a desktop) or without one (--shell none).
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "console/src/app/run_console.h"

int main(int argc, char** argv) {
  // Everything the program and its apps create is private to the user it runs as: folders 0700,
  // files 0600 (files are created with explicit modes as well).
  ::umask(077);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return velkor::console::run_console(args);
}
