#include "console/src/shell/web/peer_account.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace velkor::console {

namespace {

struct Question {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

}  // namespace

PeerAccounts::~PeerAccounts() {
  if (netlink_ >= 0) ::close(netlink_);
}

Account PeerAccounts::owner_of(int connection) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
      local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return kUnknownAccount;
  }
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return kUnknownAccount;
  }

  // The peer's socket: its own end is our remote one. Addresses and ports stay in network order.
  Question question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = ++sequence_;
  question.request.sdiag_family = AF_INET;
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  question.request.id.idiag_sport = remote.sin_port;
  question.request.id.idiag_dport = local.sin_port;
  question.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  question.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &question, sizeof question, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof question)) {
    return kUnknownAccount;
  }

  // The answer is queued by now. Answers to earlier questions that were not read (there are
  // none unless a read failed) are passed over, a bounded number of times.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (int reads = 0; reads < 4; ++reads) {
    const ssize_t n = ::recv(netlink_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return kUnknownAccount;
    int length = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence_) continue;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return kUnknownAccount;  // NLMSG_ERROR: no such socket
      }
      const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The kernel falls back to a listening socket when no connection matches: only the
      // exact connection counts.
      const bool same = answer->idiag_family == AF_INET &&
                        answer->id.idiag_sport == remote.sin_port &&
                        answer->id.idiag_dport == local.sin_port &&
                        answer->id.idiag_src[0] == remote.sin_addr.s_addr &&
                        answer->id.idiag_dst[0] == local.sin_addr.s_addr;
      if (!same || answer->idiag_inode == 0) return kUnknownAccount;
      return answer->idiag_uid;
    }
  }
  return kUnknownAccount;
}

}  // namespace velkor::console
