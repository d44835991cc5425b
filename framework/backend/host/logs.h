// The console's live log and audit list, in memory: the log hub (recent lines plus a broadcast
// of new ones), the sink that copies the framework's own records into it, and the audit ring.
//
// Lock order: the audit ring's lock may be held while the hub's history lock is taken (through
// record_audit's log record); the hub never calls into the ring. The hub's history lock is held
// while its broadcast's lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/log.h"

namespace velkor::host {

struct LogLine {
  std::string source;   // "framework", an app's name, or "replay:<target>"
  std::string level;    // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::string line;     // at most kMaxLogMessageBytes plus the cut mark
  std::int64_t ts = 0;  // Unix ms when the line was taken in
  // The hub's number for the line: 1 for the first it took in, then one more for each, so a
  // reader that was handed the same line twice (by the history and by a receiver) can tell.
  std::uint64_t seq = 0;

  bool operator==(const LogLine&) const = default;
};

inline constexpr std::size_t kMaxLogMessageBytes = 8192;
inline constexpr std::string_view kTruncatedMark = "…[truncated]";

// Text longer than kMaxLogMessageBytes is cut to its longest prefix of at most that many bytes
// that does not split a character, and gets kTruncatedMark; shorter text is returned unchanged.
std::string truncate_log_message(std::string text);

class LogHub {
 public:
  static constexpr std::size_t kBroadcastCapacity = 512;
  static constexpr std::size_t kHistoryLimit = 2000;

  LogHub() : broadcast_(kBroadcastCapacity) {}
  LogHub(const LogHub&) = delete;
  LogHub& operator=(const LogHub&) = delete;

  // New lines from now on; a receiver more than kBroadcastCapacity lines behind is told how
  // many it lost.
  core::BroadcastReceiver<LogLine> subscribe() { return broadcast_.subscribe(); }

  // The held lines, oldest first (at most kHistoryLimit).
  std::vector<LogLine> history_snapshot() const;

  // The newest `limit` held lines, oldest first, and a receiver of every line taken in after
  // them: between the two, each line once and none left out (both are taken under the lock
  // that push_log_entry holds while it sends).
  struct Tail {
    std::vector<LogLine> history;
    core::BroadcastReceiver<LogLine> receiver;
  };
  Tail subscribe_after_history(std::size_t limit);

  // The held lines numbered above `seq`, oldest first, and how many lines numbered above it
  // the history no longer holds (it keeps only the newest kHistoryLimit). `newest` is the number
  // of the last line taken in (0 before the first): a `seq` above it was not given by this hub.
  struct After {
    std::vector<LogLine> lines;
    std::uint64_t gone = 0;
    std::uint64_t newest = 0;
  };
  After lines_after(std::uint64_t seq) const;

 private:
  friend void push_log_entry(LogHub& hub, LogLine line);

  mutable std::mutex history_mutex_;  // held while a line is numbered, kept and sent
  std::deque<LogLine> history_;
  std::uint64_t last_seq_ = 0;
  core::Broadcast<LogLine> broadcast_;
};

// Cuts the text, numbers the line (its seq), appends it to the history (dropping the oldest
// beyond kHistoryLimit) and sends it to the current subscribers, if any: receivers get the
// lines in the order of their numbers. The send takes the broadcast's lock under the hub's,
// and wakes waiting receivers under the hub's: their wake-ups only post (core/async), so
// nothing logs under it.
void push_log_entry(LogHub& hub, LogLine line);

// The logging sink that copies each framework record into the hub with source "framework":
// the message, then " name=value" for every field in order, stamped by `clock`. Records of the
// target "app" are ignored: the host pushed those lines itself under the app's name.
class LogCaptureSink final : public log::Sink {
 public:
  explicit LogCaptureSink(std::shared_ptr<LogHub> hub,
                          const core::Clock& clock = core::Clock::system())
      : hub_(std::move(hub)), clock_(clock) {}

  void write(const log::Record& record) override;

 private:
  std::shared_ptr<LogHub> hub_;
  const core::Clock& clock_;
};

struct AuditEntry {
  std::string actor;   // "console", "host" or "platform"
  std::string action;  // dotted, e.g. "app.enable"
  std::string target;
  std::string detail;
  std::int64_t ts_ms = 0;

  bool operator==(const AuditEntry&) const = default;
};

// Every text of an audit entry (actor, action, target, detail) may come from a request: each
// is kept to at most kMaxAuditTextBytes bytes. A longer one is cut to its longest prefix of at
// most that many bytes that does not split a UTF-8 character, and gets kAuditCutMark appended
// (so a cut text is at most kMaxAuditTextBytes + 3 bytes). The ring and its log line hold the
// cut texts, so 500 entries hold at most a few MiB whatever the requests carried.
inline constexpr std::size_t kMaxAuditTextBytes = 1024;
inline constexpr std::string_view kAuditCutMark = "…";

// `text` cut as above; shorter text is returned unchanged.
std::string cap_audit_text(std::string text);

class AuditRing {
 public:
  static constexpr std::size_t kLimit = 500;

  explicit AuditRing(const core::Clock& clock = core::Clock::system()) : clock_(clock) {}
  AuditRing(const AuditRing&) = delete;
  AuditRing& operator=(const AuditRing&) = delete;

  // The held entries, oldest first (the newest kLimit).
  std::vector<AuditEntry> snapshot() const;

 private:
  friend void record_audit(AuditRing&, std::string, std::string, std::string, std::string);

  const core::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<AuditEntry> entries_;
};

// Appends an entry of the texts cut by cap_audit_text, stamped with the ring's clock (dropping
// the oldest beyond kLimit) and, still holding the ring's lock, logs INFO "审计：<detail>" with
// the fields actor, action and target at the target velkor_host::logs.
void record_audit(AuditRing& ring, std::string actor, std::string action, std::string target,
                  std::string detail);

}  // namespace velkor::host
