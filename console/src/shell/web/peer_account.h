// Whose connection it is: the account (user id) that owns the socket at the other end of a TCP
// connection over IPv4 loopback, asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG),
// which any account may ask about any socket of its network namespace. It costs four system
// calls and never waits: the kernel answers a diagnostics request before the request's send
// returns, so an answer that is not there at once is taken as none.
#pragma once

#include <cstdint>

namespace velkor::console {

// A user id, or kUnknownAccount.
using Account = std::uint32_t;
// Stands for every connection whose owner could not be told. (uid_t)-1 is never an account's
// id (the system calls that take one read it as "leave unchanged").
inline constexpr Account kUnknownAccount = static_cast<Account>(-1);

// Not safe for use from two threads at once (it keeps one netlink socket for its questions).
class PeerAccounts {
 public:
  PeerAccounts() = default;
  ~PeerAccounts();
  PeerAccounts(const PeerAccounts&) = delete;
  PeerAccounts& operator=(const PeerAccounts&) = delete;

  // The owner of the socket at the other end of `connection` (an accepted or connected TCP
  // socket over IPv4), matched on the connection's exact addresses and ports. kUnknownAccount
  // when it cannot be told: not IPv4, the diagnostics socket cannot be opened (out of
  // descriptors, or forbidden), the peer's socket is gone, or it is no longer held by any
  // process (the peer closed it: the kernel then no longer knows its owner and reports root).
  Account owner_of(int connection);

 private:
  int netlink_ = -1;  // opened at the first question, again after a failure to open it
  std::uint32_t sequence_ = 0;
};

}  // namespace velkor::console
