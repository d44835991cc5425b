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
  // One line at a time from the logging thread: written at once.
  explicit StdoutLines(bool flush_each_line) : flush_each_line_(flush_each_line) {}

  void write_line(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (flush_each_line_) std::fflush(stdout);
  }
  void flush() override { std::fflush(stdout); }

 private:
  bool flush_each_line_;
};

// A LineSink, not necessarily ready for several threads, shared by the logging threads.
class LockedLines {
 public:
  explicit LockedLines(std::shared_ptr<LineSink> out) : out_(std::move(out)) {}
  void write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    out_->write_line(line);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<LineSink> out_;
};

// Hands the console's lines to the console writer's thread.
class QueuedLines final : public LineSink {
 public:
  explicit QueuedLines(std::shared_ptr<LineSink> out) : out_(std::move(out)) {}
  void write_line(std::string_view line) override { out_->write_line(line); }
  void flush() override { out_->flush(); }

 private:
  std::shared_ptr<LineSink> out_;
};

// The console and the file: each record is formatted once for both (twice when the console is
// coloured). Console lines go through a writer thread of their own when the file is written,
// so that a reader of standard output that does not keep up never holds up the logging thread;
// its queue, its drop rule and its guard are those of the file writer. Once that guard has
// ended them (or without a file), console lines are written on the logging thread.
class LineOutputs final : public Sink {
 public:
  LineOutputs(std::shared_ptr<LineSink> console, LineFormat format, bool colour)
      : console_(std::move(console)), format_(format), colour_(colour) {}

  void set_file(std::shared_ptr<NonBlockingWriter> writer) { file_ = std::move(writer); }
  void set_console_writer(std::shared_ptr<NonBlockingWriter> writer) {
    console_writer_ = std::move(writer);
  }

  void write(const Record& record) override {
    std::string plain;
    if (format_ == LineFormat::kJson) {
      plain = format_json_line(record);
    } else if (!colour_ || file_) {
      append_text_line(plain, record, false);
    }
    if (file_) {
      auto copy = plain;
      file_->try_write(std::move(copy));
    }
    std::string line;
    if (colour_ && format_ == LineFormat::kText) {
      append_text_line(line, record, true);
    } else {
      line = std::move(plain);
    }
    write_console(line);
  }

 private:
  void write_console(std::string& line) {
    if (console_writer_) {
      switch (console_writer_->offer(line)) {
        case NonBlockingWriter::Offer::kQueued:
        case NonBlockingWriter::Offer::kFull:
          return;
        case NonBlockingWriter::Offer::kStopped:
          // Lines queued before the stop come first.
          console_writer_->wait_finished();
          break;
      }
    }
    console_.write_line(line);
  }

  LockedLines console_;
  std::shared_ptr<NonBlockingWriter> file_;
  std::shared_ptr<NonBlockingWriter> console_writer_;
  LineFormat format_;
  bool colour_;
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
  const bool own_stdout = !outputs.console;
  auto console = own_stdout ? std::make_shared<StdoutLines>(true) : outputs.console;
  auto lines = std::make_shared<LineOutputs>(console, format, outputs.console_colour);
  sinks.push_back(lines);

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
      lines->set_file(guard->writer());
      // The console's writer: batches are flushed once, not line by line.
      auto console_out = own_stdout ? std::make_shared<StdoutLines>(false) : console;
      auto console_guard = start_writer(std::make_unique<QueuedLines>(std::move(console_out)),
                                        outputs.queue_capacity, "velkor-stdout");
      if (console_guard) {
        lines->set_console_writer(console_guard->writer());
        guard->attach(*std::move(console_guard));
      }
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
