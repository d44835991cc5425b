// The reader that replays the previous run's error lines into the log hub at start-up, over
// a log file of any bytes.
#include <cstdint>
#include <string>

#include "console/src/app/framework_logging.h"
#include "core/log_file.h"
#include "core/utf8.h"
#include "host/logs.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

velkor::fuzz::Reach replayed_lines("an error line replayed");

// The name of the file the input is written to: a daily file, the only kind the replay reads.
// The build's check that a harness which misses its reader fails compiles this harness once
// more with the undated name (VELKOR_FUZZ_UNDATED_LOG), which the replay passes over.
std::string log_file_name() {
#ifdef VELKOR_FUZZ_UNDATED_LOG
  return std::string(velkor::console::kLogFileName);
#else
  return velkor::log::daily_file_name(velkor::console::kLogFileName, 0);
#endif
}

}  // namespace

// The replay reads the last kReplayTailBytes of the file (1 MiB, and one byte more to tell
// whether its first line is whole): a file twice as long puts the tail's start anywhere in it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, 2 * velkor::console::kReplayTailBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  static const std::string name = log_file_name();
  const auto logs = fuzz::scratch_dir() / "logs";
  std::filesystem::create_directories(logs);
  fuzz::write_file(logs / name, fuzz::as_text(data, size));
  host::LogHub hub;
  const auto replayed = console::replay_previous_errors(logs, hub);
  if (replayed > 0) replayed_lines();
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
