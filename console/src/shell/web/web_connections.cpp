#include "console/src/shell/web/web_connections.h"

#include <utility>

#include "core/log.h"

namespace velkor::console {

ConnectionTable::ConnectionTable(std::size_t max_authenticated, std::size_t max_unauthenticated)
    : max_authenticated_(max_authenticated), max_unauthenticated_(max_unauthenticated) {}

std::uint64_t ConnectionTable::admit(Closer close, bool& evicted) {
  Closer evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    entries_.emplace(id, Entry{std::move(close), false});
    ++unauthenticated_;
    if (unauthenticated_ > max_unauthenticated_) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.authenticated) continue;
        evict = std::move(it->second.close);
        entries_.erase(it);
        --unauthenticated_;
        break;
      }
    }
  }
  evicted = static_cast<bool>(evict);
  if (evict) evict();
  return id;
}

bool ConnectionTable::authenticate(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.authenticated) return true;
  if (authenticated_ >= max_authenticated_) return false;
  it->second.authenticated = true;
  --unauthenticated_;
  ++authenticated_;
  return true;
}

void ConnectionTable::remove(std::uint64_t id) {
  Closer dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  --(it->second.authenticated ? authenticated_ : unauthenticated_);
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

BodyBudget::Reservation::~Reservation() {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mutex_);
  budget_->left_ += bytes_;
}

std::optional<BodyBudget::Reservation> BodyBudget::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > left_) return std::nullopt;
  left_ -= bytes;
  return Reservation(this, bytes);
}

RateLimitedWarning::RateLimitedWarning(std::string_view target, std::string message,
                                       std::chrono::steady_clock::duration period)
    : target_(target), message_(std::move(message)), period_(period) {}

void RateLimitedWarning::note(std::string_view error) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (last_line_ && now - *last_line_ < period_) return;
    last_line_ = now;
    count = std::exchange(count_, 0);
  }
  if (error.empty()) {
    log::warn(target_, message_, {{"count", count}});
  } else {
    log::warn(target_, message_, {{"count", count}, {"error", error}});
  }
}

}  // namespace velkor::console
