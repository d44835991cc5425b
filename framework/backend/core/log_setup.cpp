#include "core/log_setup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/log_file.h"
#include "core/log_filter.h"
#include "core/log_format.h"

namespace velkor::log {
namespace {

class StdoutLines final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

class ConsoleSink final : public Sink {
 public:
  ConsoleSink(std::shared_ptr<LineSink> out, LineFormat format, bool colour)
      : out_(std::move(out)), format_(format), colour_(colour) {}

  void write(const Record& record) override {
    const auto line = format_line(record, format_, colour_);
    std::lock_guard lock(mutex_);
    out_->write_line(line);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<LineSink> out_;
  LineFormat format_;
  bool colour_;
};

class FileSink final : public Sink {
 public:
  FileSink(std::shared_ptr<NonBlockingWriter> writer, LineFormat format)
      : writer_(std::move(writer)), format_(format) {}

  void write(const Record& record) override {
    writer_->try_write(format_line(record, format_, false));
  }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
  LineFormat format_;
};

class FilteredLogger final : public Logger {
 public:
  FilteredLogger(Filter filter, std::vector<std::shared_ptr<Sink>> sinks)
      : filter_(std::move(filter)), sinks_(std::move(sinks)) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void log(const Record& record) override {
    for (const auto& sink : sinks_) sink->write(record);
  }

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

void report_stderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

bool console_colour_enabled(const char* no_color, bool console_is_terminal) {
  return console_is_terminal && (no_color == nullptr || *no_color == '\0');
}

BuiltLogger build_logger(const LoggingConfig& config, std::vector<std::shared_ptr<Sink>> extra,
                         LogOutputs outputs) {
  const auto format = line_format_from_config(config.format);
  const auto& report = outputs.report ? outputs.report : report_stderr;
  const core::Clock& clock = outputs.clock ? *outputs.clock : core::Clock::system();

  BuiltLogger built;
  std::vector<std::shared_ptr<Sink>> sinks;
  auto console = outputs.console ? outputs.console : std::make_shared<StdoutLines>();
  sinks.push_back(std::make_shared<ConsoleSink>(console, format, outputs.console_colour));

  if (!config.file.empty()) {
    auto folder = config.file.parent_path();
    if (folder.empty()) folder = ".";
    auto prefix = config.file.filename().string();
    if (prefix.empty()) prefix = "velkor.log";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    auto appender = DailyFileAppender::open(folder, prefix, clock);
    auto guard = appender ? start_writer(*std::move(appender), outputs.queue_capacity)
                          : std::unexpected(appender.error());
    if (guard) {
      sinks.push_back(std::make_shared<FileSink>(guard->writer(), format));
      built.guards.push_back(*std::move(guard));
    } else {
      report("日志文件不可用，仅输出到控制台: " + guard.error());
    }
  }

  for (auto& sink : extra) {
    if (sink) sinks.push_back(std::move(sink));
  }
  built.logger =
      std::make_shared<FilteredLogger>(Filter::from_config(config.filter), std::move(sinks));
  return built;
}

std::vector<WriterGuard> init_logging(const LoggingConfig& config,
                                      std::vector<std::shared_ptr<Sink>> extra_sinks) {
  LogOutputs outputs;
  outputs.console_colour =
      console_colour_enabled(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  auto built = build_logger(config, std::move(extra_sinks), std::move(outputs));
  set_logger(std::move(built.logger));
  return std::move(built.guards);
}

}  // namespace velkor::log
