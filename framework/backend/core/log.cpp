#include "core/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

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

// The installed logger is read by every record without a lock. set_logger swaps the pointer,
// then waits until every record that may still use the one it replaced has left, so the caller
// owns the old logger alone when set_logger returns (its writer shuts down where the caller
// drops it, never on a logging thread). A record counts itself in the slot of the generation it
// began in; set_logger moves records to the other slot and waits for the old one to empty.
std::mutex g_install_mutex;       // one set_logger at a time
std::shared_ptr<Logger> g_owner;  // under g_install_mutex: keeps *g_logger alive
std::atomic<Logger*> g_logger{nullptr};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::uint64_t> g_in_use[2]{};  // records in flight, by the parity of their generation

// The installed logger, held while the value lives.
class CurrentLogger {
 public:
  CurrentLogger() {
    // Nothing installed (before start-up, in most tests): nothing to hold.
    if (g_logger.load(std::memory_order_acquire) == nullptr) return;
    counted_ = true;
    for (;;) {
      generation_ = g_generation.load();
      g_in_use[generation_ & 1].fetch_add(1);
      // A set_logger in between may have waited for this slot already: count again.
      if (g_generation.load() == generation_) break;
      g_in_use[generation_ & 1].fetch_sub(1);
    }
    logger_ = g_logger.load();
  }
  ~CurrentLogger() {
    if (counted_) g_in_use[generation_ & 1].fetch_sub(1);
  }
  CurrentLogger(const CurrentLogger&) = delete;
  CurrentLogger& operator=(const CurrentLogger&) = delete;

  Logger* get() const { return logger_; }

 private:
  bool counted_ = false;
  std::uint64_t generation_ = 0;
  Logger* logger_ = nullptr;
};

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
  std::lock_guard lock(g_install_mutex);
  g_logger.store(logger.get());
  std::swap(g_owner, logger);
  const std::uint64_t before = g_generation.fetch_add(1);
  // Records that began before the swap may still use the old logger.
  while (g_in_use[before & 1].load() != 0) std::this_thread::yield();
  return logger;
}

bool enabled(Level level, std::string_view target) {
  const CurrentLogger logger;
  return logger.get() != nullptr && logger.get()->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const CurrentLogger logger;
  if (logger.get() == nullptr || !logger.get()->enabled(level, target)) return;
  Record record;
  record.level = level;
  record.target = std::string(target);
  record.message = as_text(message);
  record.fields.reserve(fields.size());
  for (const auto& field : fields) record.fields.push_back(as_text(field));
  record.time = std::chrono::system_clock::now();
  logger.get()->log(record);
}

std::optional<std::uint64_t> Throttle::note(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  ++unreported_;
  if (last_line_ms_ && now_ms >= *last_line_ms_ && now_ms - *last_line_ms_ < period_.count()) {
    return std::nullopt;
  }
  last_line_ms_ = now_ms;
  return unreported_.exchange(0);
}

std::optional<std::uint64_t> Throttle::settle(std::int64_t now_ms) {
  if (unreported_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Said at most once a period: attempts that fail and succeed by turns would say one each.
  if (unreported_ == 0 || (last_settle_ms_ && now_ms >= *last_settle_ms_ &&
                           now_ms - *last_settle_ms_ < period_.count())) {
    return std::nullopt;
  }
  last_settle_ms_ = now_ms;
  return unreported_.exchange(0);
}

std::optional<std::uint64_t> Throttle::flush() {
  std::lock_guard lock(mutex_);
  const std::uint64_t unreported = unreported_.exchange(0);
  if (unreported == 0) return std::nullopt;
  return unreported;
}

}  // namespace velkor::log
