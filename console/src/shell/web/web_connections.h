// The bookkeeping that holds the console web shell to its limits: which connections are open,
// whose each is and whether each has shown the access token, the request bodies held in memory
// across all of them, and warnings about refusals that cannot flood the log. Each class is safe
// to use from any thread; its one mutex is held for bookkeeping only, never while a closer runs
// or a line is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/src/shell/web/peer_account.h"
#include "core/clock.h"
#include "core/log.h"

namespace velkor::console {

// The open connections, by account: the owner of the socket at the other end (PeerAccounts;
// connections whose owner cannot be told are counted as one account, kUnknownAccount). A
// connection is admitted as one that has not shown the token. Of those, each account has at
// most `per_account` places and all accounts together at most `in_all`: admitting one more than
// its account's places closes that account's own oldest; admitting one more than all the places
// closes the oldest of the account that holds the most, leaving out the spared accounts (those
// given, the program's own and root, and every account one of whose connections has shown the
// token since; when only they hold any, none is closed). The connections whose owner cannot be
// told are never spared.
// Of accounts tied for the most, one other than the newcomer's gives its oldest (the one whose
// oldest is the oldest), so the newcomer's own account gives one only when it alone holds the
// most. So connections that never show the token can neither keep a page out nor take the
// process's descriptors, and one account's connections never close another's: only when more
// than in_all / per_account accounts hold such connections at once can one account lose a
// place to another, and then only one that holds at least as many as every other that is not
// spared; a spared account's are never closed for another's. A connection that shows the token
// moves to the others, of which there are never more than `max_authenticated` (only holders of
// the token get there). The table holds at most max_authenticated + in_all connections (or
// per_account for each spared account, when that is more than in_all), and tracks at most in_all
// accounts besides the spared ones.
class ConnectionTable {
 public:
  // Closes the connection (from any thread; the connection's own work then ends). Called at
  // most once, never under the table's lock.
  using Closer = std::function<void()>;

  struct Limits {
    std::size_t max_authenticated;
    std::size_t per_account;
    std::size_t in_all;
  };
  explicit ConnectionTable(Limits limits, std::set<Account> spared = {});

  struct Admission {
    std::uint64_t id;
    // The account whose oldest connection without the token was forgotten and closed to make
    // room, if one was.
    std::optional<Account> evicted;
  };
  // Registers a new connection of `account` that has not shown the token, making room as the
  // class says.
  Admission admit(Account account, Closer close);

  enum class Authentication {
    kGranted,
    kClosed,  // it had been closed to make room (its close may not have taken effect yet)
    kFull,    // `max_authenticated` connections have shown the token already
  };
  // Marks the connection as having shown the token, and spares its account from then on. The
  // caller refuses and closes it unless kGranted.
  Authentication authenticate(std::uint64_t id);
  // Forgets the connection (it has ended); an id no longer known is ignored.
  void remove(std::uint64_t id);

  std::size_t authenticated() const;
  std::size_t unauthenticated() const;
  std::size_t unauthenticated(Account account) const;

 private:
  struct Entry {
    Closer close;
    Account account;
    bool authenticated = false;
  };

  // The account that gives a place when all are taken and `newcomer` came; none when only
  // spared accounts hold places. Under the lock.
  std::optional<Account> making_room_for(Account newcomer) const;
  // Forgets the oldest connection of `account` that has not shown the token, and answers its
  // closer. Under the lock; the account has one.
  Closer evict_oldest(Account account);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::set<Account> spared_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // The connections that have not shown the token, by account; ids grow, so each set begins
  // with its account's oldest. An account is here only while it has one.
  std::map<Account, std::set<std::uint64_t>> waiting_;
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
// since the previous line, this one included) and then the field given, with each value it had
// since the previous line once, in the order first given ("1000,1001"; after
// kMaxWarningValues of them, "…" stands for the rest). Each time gives the same field, or none.
class RateLimitedWarning {
 public:
  static constexpr std::size_t kMaxWarningValues = 16;

  // `clock` (milliseconds of a steady clock) outlives the warning.
  RateLimitedWarning(std::string_view target, std::string message, std::chrono::milliseconds period,
                     const core::Clock& clock = core::Clock::steady());

  void note(std::optional<log::Field> field = std::nullopt);

 private:
  const std::string target_;
  const std::string message_;
  const std::chrono::milliseconds period_;
  const core::Clock& clock_;
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<std::int64_t> last_line_ms_;
  // Since the previous line: the field's first value, and the text of each distinct one.
  std::optional<log::Field> field_;
  std::vector<std::string> values_;
  bool more_values_ = false;
};

// The field uid naming `account`: its user id, or "未知".
log::Field account_field(Account account);

}  // namespace velkor::console
