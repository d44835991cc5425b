/*
 * Keeps the console's recent log lines and audit entries in memory, each list bounded in size.
 * push_log_entry, which LogCaptureSink also calls, cuts each line, numbers it, appends it to a
 * capped deque and broadcasts it, all under history_mutex_. Readers that copy the history and
 * subscribe under that same lock therefore see each line once. record_audit caps its texts and
 * appends to the ring, then logs while still holding the ring's lock.
 */
#include "host/logs.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.h"

namespace velkor::host {
namespace {

// `text` when it has at most `limit` bytes; else its longest prefix of at most `limit` bytes
// that does not split a UTF-8 character, followed by `mark`.
std::string cut_with_mark(std::string text, std::size_t limit, std::string_view mark) {
  if (text.size() <= limit) return text;
  // For example, with a limit of 1024 and a 3-byte character spanning bytes 1023–1025, the text
  // keeps 1023 bytes and then gets the mark.
  text.resize(core::utf8_prefix(text, limit).size());
  text += mark;
  return text;
}

}  // namespace

std::string truncate_log_message(std::string text) {
  return cut_with_mark(std::move(text), kMaxLogMessageBytes, kTruncatedMark);
}

std::string cap_audit_text(std::string text) {
  return cut_with_mark(std::move(text), kMaxAuditTextBytes, kAuditCutMark);
}

std::vector<LogLine> LogHub::history_snapshot() const {
  std::lock_guard lock(history_mutex_);
  return {history_.begin(), history_.end()};
}

LogHub::Tail LogHub::subscribe_after_history(std::size_t limit) {
  std::lock_guard lock(history_mutex_);
  // With 2000 held lines and a limit of 100, copying starts at index 1900; a limit at or above the
  // size copies everything.
  const std::size_t first = history_.size() > limit ? history_.size() - limit : 0;
  return {.history = {history_.begin() + static_cast<std::ptrdiff_t>(first), history_.end()},
          .receiver = broadcast_.subscribe()};
}

LogHub::After LogHub::lines_after(std::uint64_t seq) const {
  std::lock_guard lock(history_mutex_);
  After out;
  out.newest = last_seq_;
  // This also covers an empty hub, since last_seq_ is 0 and every seq is at least 0.
  if (seq >= last_seq_) return out;
  // The history holds the lines numbered last_seq_ - size + 1 to last_seq_, one each.
  const std::uint64_t oldest = last_seq_ - history_.size() + 1;
  const std::uint64_t first = std::max(seq + 1, oldest);
  out.gone = first - (seq + 1);
  out.lines.assign(history_.begin() + static_cast<std::ptrdiff_t>(first - oldest), history_.end());
  return out;
}

void push_log_entry(LogHub& hub, LogLine line) {
  // The cut happens before locking, so copying long text does not hold up readers.
  line.line = truncate_log_message(std::move(line.line));
  std::lock_guard lock(hub.history_mutex_);
  // The line is numbered under the lock, so seq order matches both the history order and the send
  // order.
  line.seq = ++hub.last_seq_;
  if (hub.history_.size() >= LogHub::kHistoryLimit) hub.history_.pop_front();
  hub.history_.push_back(line);
  hub.broadcast_.send(std::move(line));
}

void LogCaptureSink::write(const log::Record& record) {
  if (record.target == "app") return;
  std::string text = record.message;
  for (const auto& field : record.fields) {
    text += ' ';
    text += field.name;
    text += '=';
    text += field.value.to_string();
  }
  push_log_entry(*hub_, LogLine{.source = "framework",
                                .level = std::string(log::level_name(record.level)),
                                .line = std::move(text),
                                .ts = clock_.now_ms()});
}

std::vector<AuditEntry> AuditRing::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void record_audit(AuditRing& ring, std::string actor, std::string action, std::string target,
                  std::string detail) {
  AuditEntry entry{.actor = cap_audit_text(std::move(actor)),
                   .action = cap_audit_text(std::move(action)),
                   .target = cap_audit_text(std::move(target)),
                   .detail = cap_audit_text(std::move(detail)),
                   .ts_ms = ring.clock_.now_ms()};
  std::lock_guard lock(ring.mutex_);
  if (ring.entries_.size() >= AuditRing::kLimit) ring.entries_.pop_front();
  ring.entries_.push_back(entry);
  // This runs under the ring's lock and takes the hub's lock through the sink, which is the order
  // the header allows.
  log::info("velkor_host::logs", fmt::format("审计：{}", entry.detail),
            {{"actor", entry.actor}, {"action", entry.action}, {"target", entry.target}});
}

}  // namespace velkor::host
