// Whose connection it is: the account (user id) that owns the socket at the other end of a TCP
// connection over loopback (IPv4, IPv6, or v4-mapped IPv6 as the IPv4 one it is), asked of the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG), which any account may ask about any socket of
// its network namespace. It costs four system calls and never waits: the kernel answers a
// diagnostics request before the request's send returns, so an answer that is not there at once is
// taken as none. A subordinate user id (one of the ranges an account may use in user namespaces of
// its own, /etc/subuid) is the account that owns its range.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace velkor::console {

// A user id, or kUnknownAccount.
using Account = std::uint32_t;
// Stands for every connection whose owner could not be told. (uid_t)-1 is never an account's
// id (the system calls that take one read it as "leave unchanged").
inline constexpr Account kUnknownAccount = static_cast<Account>(-1);

inline constexpr const char* kSubordinateIdsFile = "/etc/subuid";

// The ranges of subordinate user ids, as the file lists them: one "owner:first:count" a line,
// the owner a login name or a user id. A line that is not three such fields, or whose owner
// names no account, is passed over; a missing or unreadable file lists none. The file is read
// at the first question and again once it has changed (another file, size or time of change),
// which is looked at no more than once per `recheck` of `clock` (milliseconds of a steady clock,
// outliving this). Not safe for use from two threads at once.
class SubordinateIds {
 public:
  explicit SubordinateIds(std::filesystem::path file = kSubordinateIdsFile,
                          std::chrono::milliseconds recheck = std::chrono::seconds(1),
                          const core::Clock& clock = core::Clock::steady());

  // The account whose range holds `uid`, else `uid` itself. Where ranges overlap (a mistake in
  // the file), of those that hold `uid` the one that starts last does.
  Account account_of(Account uid);

 private:
  struct Range {
    std::uint64_t first;
    std::uint64_t end;  // one past the last
    Account owner;
    std::uint64_t reach;  // the greatest end of this range and those before it
  };
  // What tells one version of the file from another.
  struct Version {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    bool operator==(const Version&) const = default;
  };

  static Version version_of(const struct stat& status);
  void refresh();
  void read();

  const std::filesystem::path file_;
  const std::chrono::milliseconds recheck_;
  const core::Clock& clock_;
  std::optional<std::int64_t> looked_ms_;
  std::optional<Version> version_;  // of the file read; none when it could not be
  std::vector<Range> ranges_;       // by first
};

// Not safe for use from two threads at once (it keeps one netlink socket for its questions).
class PeerAccounts {
 public:
  explicit PeerAccounts(std::filesystem::path subordinate_ids = kSubordinateIdsFile)
      : subordinate_ids_(std::move(subordinate_ids)) {}
  ~PeerAccounts();
  PeerAccounts(const PeerAccounts&) = delete;
  PeerAccounts& operator=(const PeerAccounts&) = delete;

  // The account that owns the socket at the other end of `connection` (an accepted or
  // connected TCP socket), matched on the connection's exact addresses and ports whichever
  // family each end's socket is of: its owner, or the account whose subordinate range holds its
  // owner. kUnknownAccount when it cannot be told: neither IPv4 nor IPv6, the diagnostics socket
  // cannot be opened (out of descriptors, or forbidden), the peer's socket is gone, or it is no
  // longer held by any process (the peer closed it: the kernel then no longer knows its owner and
  // reports root).
  Account owner_of(int connection);

 private:
  Account socket_owner(int connection);

  SubordinateIds subordinate_ids_;
  int netlink_ = -1;  // opened at the first question, again after a failure to open it
  std::uint32_t sequence_ = 0;
};

}  // namespace velkor::console
