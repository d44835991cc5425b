/*
 * Keeps the bookkeeping behind the web shell's limits. ConnectionTable records every open
 * connection by id in entries_, and each one without the token also by account in waiting_; admit
 * and authenticate move ids between these while the two counters follow. BodyBudget hands out byte
 * reservations that give their bytes back when destroyed. RateLimitedWarning gathers notes and
 * logs one summary line per period. Each class takes its one mutex only for its own fields;
 * closers and log lines run after it is released.
 */
#include "console/src/shell/web/web_connections.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"

namespace velkor::console {

ConnectionTable::ConnectionTable(Limits limits, std::set<Account> spared)
    : limits_(limits), spared_(std::move(spared)) {}

ConnectionTable::Admission ConnectionTable::admit(Account account, Closer close) {
  // Declared outside the locked block so that the evicted connection's closer runs only after the
  // lock is released.
  Closer evict;
  Admission admission{};
  {
    std::lock_guard lock(mutex_);
    admission.id = next_id_++;
    entries_.emplace(admission.id, Entry{std::move(close), account, false});
    auto& own = waiting_[account];
    own.insert(admission.id);
    ++unauthenticated_;
    std::optional<Account> making_room;
    // The account's own limit is checked first, so with per_account 3 a fourth connection of A
    // closes A's oldest even while in_all still has room.
    if (own.size() > limits_.per_account) {
      making_room = account;
    } else if (unauthenticated_ > limits_.in_all) {
      // This may name the newcomer's own account, whose oldest is then closed, or no account when
      // only spared accounts hold places; in that case the table stays above in_all.
      making_room = making_room_for(account);
    }
    if (making_room) {
      evict = evict_oldest(*making_room);
      admission.evicted = making_room;
    }
  }
  if (evict) evict();
  return admission;
}

std::optional<Account> ConnectionTable::making_room_for(Account newcomer) const {
  std::optional<Account> chosen;
  std::size_t most = 0;
  std::uint64_t oldest = 0;
  for (const auto& [account, ids] : waiting_) {
    // Spared accounts never give a place, whatever they hold.
    if (spared_.contains(account)) continue;
    // Ranked by how many it holds, then by not being the newcomer's, then by its oldest.
    const bool better = !chosen || ids.size() > most ||
                        (ids.size() == most && *chosen == newcomer) ||
                        (ids.size() == most && account != newcomer && *ids.begin() < oldest);
    // With B holding ids 1 and 2, newcomer A holding 3 and 7, and C holding 4 and 5: A is chosen
    // first, then B replaces it because A is the newcomer, and C loses to B's older id 1.
    if (better) {
      chosen = account;
      most = ids.size();
      oldest = *ids.begin();
    }
  }
  return chosen;
}

ConnectionTable::Closer ConnectionTable::evict_oldest(Account account) {
  const auto waiting = waiting_.find(account);
  // The caller guarantees the account has a waiting connection; ids only grow, so begin() is its
  // oldest.
  const std::uint64_t oldest = *waiting->second.begin();
  waiting->second.erase(waiting->second.begin());
  if (waiting->second.empty()) waiting_.erase(waiting);
  const auto entry = entries_.find(oldest);
  Closer close = std::move(entry->second.close);
  entries_.erase(entry);
  --unauthenticated_;
  return close;
}

ConnectionTable::Authentication ConnectionTable::authenticate(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return Authentication::kClosed;
  if (it->second.authenticated) return Authentication::kGranted;
  if (it->second.account != kUnknownAccount) spared_.insert(it->second.account);
  // The account is spared before this check, so even a kFull refusal spares it from then on.
  if (authenticated_ >= limits_.max_authenticated) return Authentication::kFull;
  it->second.authenticated = true;
  // An unauthenticated entry always has its id in its account's set, so this lookup finds it.
  const auto waiting = waiting_.find(it->second.account);
  waiting->second.erase(id);
  if (waiting->second.empty()) waiting_.erase(waiting);
  --unauthenticated_;
  ++authenticated_;
  return Authentication::kGranted;
}

void ConnectionTable::remove(std::uint64_t id) {
  Closer dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Authenticated entries were already taken out of waiting_ by authenticate.
  if (it->second.authenticated) {
    --authenticated_;
  } else {
    const auto waiting = waiting_.find(it->second.account);
    waiting->second.erase(id);
    if (waiting->second.empty()) waiting_.erase(waiting);
    --unauthenticated_;
  }
  dropped = std::move(it->second.close);
  entries_.erase(it);
}

std::size_t ConnectionTable::authenticated() const {
  std::lock_guard lock(mutex_);
  return authenticated_;
}

std::size_t ConnectionTable::unauthenticated() const {
  std::lock_guard lock(mutex_);
  return unauthenticated_;
}

std::size_t ConnectionTable::unauthenticated(Account account) const {
  std::lock_guard lock(mutex_);
  const auto waiting = waiting_.find(account);
  return waiting == waiting_.end() ? 0 : waiting->second.size();
}

BodyBudget::Reservation::~Reservation() {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mutex_);
  // A moved-from reservation has a null budget and gives nothing back.
  budget_->left_ += bytes_;
}

std::optional<BodyBudget::Reservation> BodyBudget::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // A request is either reserved in full or refused; nothing is taken in part.
  if (bytes > left_) return std::nullopt;
  left_ -= bytes;
  return Reservation(this, bytes);
}

RateLimitedWarning::RateLimitedWarning(std::string_view target, std::string message,
                                       std::chrono::milliseconds period, const core::Clock& clock)
    : target_(target), message_(std::move(message)), period_(period), clock_(clock) {}

void RateLimitedWarning::note(std::optional<log::Field> field) {
  std::uint64_t count = 0;
  std::optional<log::Field> said;
  {
    std::lock_guard lock(mutex_);
    ++count_;
    if (field) {
      std::string value = field->value.to_string();
      if (std::ranges::find(values_, value) == values_.end()) {
        if (values_.size() < kMaxWarningValues) {
          values_.push_back(std::move(value));
        } else {
          more_values_ = true;
        }
      }
      // Only the first value is kept as a field, so a line with a single value keeps that value's
      // kind.
      if (!field_) field_ = std::move(*field);
    }
    const std::int64_t now = clock_.now_ms();
    // The first note ever logs at once. Later notes within the period only accumulate; for
    // example, four notes at 10 s and one at 60 s produce a single line with count 5.
    if (last_line_ms_ && now - *last_line_ms_ < period_.count()) return;
    last_line_ms_ = now;
    count = std::exchange(count_, 0);
    said = std::exchange(field_, std::nullopt);
    // One value keeps its kind; several are written as a list.
    if (said && (values_.size() > 1 || more_values_)) {
      std::string list;
      for (const auto& value : values_) list += (list.empty() ? "" : ",") + value;
      if (more_values_) list += ",…";
      said->value = log::Value(std::move(list));
    }
    values_.clear();
    more_values_ = false;
  }
  // The line is written outside the lock.
  if (said) {
    log::warn(target_, message_, {{"count", count}, std::move(*said)});
  } else {
    log::warn(target_, message_, {{"count", count}});
  }
}

log::Field account_field(Account account) {
  if (account == kUnknownAccount) return {"uid", "未知"};
  return {"uid", account};
}

}  // namespace velkor::console
