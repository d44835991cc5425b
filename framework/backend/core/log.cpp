#include "core/log.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "core/utf8.h"

namespace velkor::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string Value::to_string() const {
  switch (kind_) {
    case Kind::kText:
    case Kind::kDebug:
      return text_;
    case Kind::kInt:
      return fmt::format("{}", i_);
    case Kind::kUInt:
      return fmt::format("{}", u_);
    case Kind::kFloat:
      return fmt::format("{}", f_);
    case Kind::kBool:
      return u_ != 0 ? "true" : "false";
  }
  return text_;
}

namespace {

std::mutex g_logger_mutex;
std::shared_ptr<Logger> g_logger;
std::atomic<bool> g_installed{false};

std::shared_ptr<Logger> current_logger() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_logger_mutex);
  return g_logger;
}

// Records are text. Bytes that are not UTF-8 (an OS path, a peer's error text) become U+FFFD
// here, once for every output: a log file line that is not UTF-8 would end the replay of the
// previous run's errors at the next start, and the log hub must only hold text.
std::string as_text(std::string_view bytes) {
  return core::is_valid_utf8(bytes) ? std::string(bytes) : core::utf8_lossy(bytes);
}

Field as_text(const Field& field) {
  const auto kind = field.value.kind();
  if ((kind != Value::Kind::kText && kind != Value::Kind::kDebug) ||
      core::is_valid_utf8(field.value.text())) {
    return field;
  }
  auto text = core::utf8_lossy(field.value.text());
  return {field.name,
          kind == Value::Kind::kDebug ? Value::debug(std::move(text)) : Value(std::move(text))};
}

}  // namespace

std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mutex);
  std::swap(g_logger, logger);
  g_installed.store(g_logger != nullptr, std::memory_order_release);
  return logger;
}

bool enabled(Level level, std::string_view target) {
  auto logger = current_logger();
  return logger && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  auto logger = current_logger();
  if (!logger || !logger->enabled(level, target)) return;
  Record record;
  record.level = level;
  record.target = std::string(target);
  record.message = as_text(message);
  record.fields.reserve(fields.size());
  for (const auto& field : fields) record.fields.push_back(as_text(field));
  record.time = std::chrono::system_clock::now();
  logger->log(record);
}

}  // namespace velkor::log
