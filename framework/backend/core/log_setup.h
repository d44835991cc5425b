// Installing the process-wide logger: a filter in front of the console, the daily log file and
// any extra sinks (the log hub's capture sink, for one).
//
//   auto guards = log::init_logging({"info", "text", logs / "velkor-console.log"}, {hub_sink});
//   // keep `guards` for the life of the process: dropping them flushes and ends the writer
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/log_writer.h"

namespace velkor::log {

struct LoggingConfig {
  // Filter directives (log_filter.h); text that does not parse means "info".
  std::string filter{};
  // "json" in any ASCII case: JSON lines; anything else: text lines.
  std::string format{};
  // The log file; its final component is the daily files' prefix ("velkor.log" when it has
  // none) and its parent their folder ("." when it has none). Empty: no file output.
  std::filesystem::path file{};
};

// Where the outputs go; init_logging uses the process's own. Tests substitute their own.
struct LogOutputs {
  // When null: the descriptor console_fd, written through an OutputDescriptor of its own
  // (console_output.h; standard output's is standard_output()), so no write waits on it unbounded.
  std::shared_ptr<LineSink> console{};
  int console_fd = 1;  // standard output
  bool console_colour = true;
  const core::Clock* clock = nullptr;  // date of the log file; the system clock when null
  std::size_t queue_capacity = kLogQueueCapacity;
  std::function<void(std::string_view)> report{};  // set-up problems; stderr when empty
};

struct BuiltLogger {
  std::shared_ptr<Logger> logger;
  std::vector<WriterGuard> guards;  // one for the file writer when a file is written
};

// Builds the logger without installing it. A file that cannot be opened, or a writer thread that
// cannot be started, leaves the file out: the problem is reported and the other outputs work.
BuiltLogger build_logger(const LoggingConfig& config, std::vector<std::shared_ptr<Sink>> extra,
                         LogOutputs outputs = {});

// Console colour is on only when the console is a terminal and NO_COLOR holds no non-empty value
// (`no_color` is its value or null): a file or a pipe gets plain text.
bool console_colour_enabled(const char* no_color, bool console_is_terminal);

// Builds the logger for stdout (coloured when it is a terminal and NO_COLOR allows), the system
// clock and stderr, installs it
// as the process-wide logger and returns the writer guards. Meant to be called once, early.
std::vector<WriterGuard> init_logging(const LoggingConfig& config,
                                      std::vector<std::shared_ptr<Sink>> extra_sinks);

}  // namespace velkor::log
