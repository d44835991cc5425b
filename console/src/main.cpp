// velkor: runs the bots configured beside the executable until SIGINT or SIGTERM.
#include "console/src/run_console.h"

int main() { return velkor::console::run_console(); }
