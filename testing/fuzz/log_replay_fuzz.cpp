// The reader that replays the previous run's error lines into the log hub at start-up, over
// a log file of any bytes.
#include <cstdint>

#include "console/src/app/framework_logging.h"
#include "core/utf8.h"
#include "host/logs.h"
#include "testing/fuzz/fuzz_support.h"

// The reader has no cap of its own (it reads the newest log file whole, a line at a time):
// a file of 16 MiB stands for a busy day.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, 16u << 20);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto logs = fuzz::scratch_dir() / "logs";
  std::filesystem::create_directories(logs);
  fuzz::write_file(logs / console::kLogFileName, fuzz::as_text(data, size));
  host::LogHub hub;
  const auto replayed = console::replay_previous_errors(logs, hub);
  const auto lines = hub.history_snapshot();
  if (lines.size() != (replayed == 0 ? 0 : replayed + 1) &&
      lines.size() < host::LogHub::kHistoryLimit)
    fuzz::fail("replayed count differs from the lines in the hub");
  for (const auto& line : lines) {
    if (!core::is_valid_utf8(line.line) || !core::is_valid_utf8(line.source))
      fuzz::fail("a replayed line is not UTF-8");
  }
  return 0;
}
