// The bookkeeping that holds the console web shell to its limits: which connections are open and
// whether each has shown the access token, the request bodies held in memory across all of
// them, and warnings about refusals that cannot flood the log. Each class is safe to use from
// any thread; its one mutex is held for bookkeeping only, never while a closer runs or a line
// is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::console {

// The open connections. A connection is admitted as one that has not shown the token; there
// are never more than `max_unauthenticated` of those: admitting another closes the oldest of
// them, so idle or slow connections that never show the token can neither keep a page out nor
// take the process's descriptors. A connection that shows the token moves to the others, of
// which there are never more than `max_authenticated`.
class ConnectionTable {
 public:
  // Closes the connection (from any thread; the connection's own work then ends). Called at
  // most once, never under the table's lock.
  using Closer = std::function<void()>;

  ConnectionTable(std::size_t max_authenticated, std::size_t max_unauthenticated);

  // Registers a new connection that has not shown the token and answers its id. When that
  // makes one too many, the oldest such connection is forgotten and closed, and `evicted` is
  // set.
  std::uint64_t admit(Closer close, bool& evicted);
  // Marks the connection as having shown the token. False when it was closed to make room, or
  // when `max_authenticated` connections have shown it already (the caller refuses and closes
  // it).
  bool authenticate(std::uint64_t id);
  // Forgets the connection (it has ended); an id no longer known is ignored.
  void remove(std::uint64_t id);

  std::size_t authenticated() const;
  std::size_t unauthenticated() const;

 private:
  struct Entry {
    Closer close;
    bool authenticated = false;
  };

  const std::size_t max_authenticated_;
  const std::size_t max_unauthenticated_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // by id: ids grow, so the first is the oldest
  std::uint64_t next_id_ = 1;
  std::size_t authenticated_ = 0;
  std::size_t unauthenticated_ = 0;
};

// The bytes of request bodies that connections may hold at once. A body is read only once its
// whole size (the announced length, or the route's limit for a chunked body) is reserved.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : left_(bytes) {}

  // Bytes taken from the budget until it is destroyed. The budget must outlive it.
  class Reservation {
   public:
    Reservation(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Reservation(Reservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Reservation();

   private:
    BodyBudget* budget_;
    std::size_t bytes_;
  };

  // nullopt when fewer than `bytes` are left.
  std::optional<Reservation> reserve(std::size_t bytes);

 private:
  std::mutex mutex_;
  std::size_t left_;
};

// A WARN line about something an attacker can make happen thousands of times a second: the
// first at once, then at most one per `period`, each with the field count (how many happened
// since the previous line, this one included) and, when given, the field error.
class RateLimitedWarning {
 public:
  RateLimitedWarning(std::string_view target, std::string message,
                     std::chrono::steady_clock::duration period);

  void note(std::string_view error = {});

 private:
  const std::string target_;
  const std::string message_;
  const std::chrono::steady_clock::duration period_;
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
};

}  // namespace velkor::console
