#include "console/src/shell/web/peer_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace velkor::console {

namespace {

struct Question {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// More than any real list of ranges (about 30 bytes a line): the rest is not read.
constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number n{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One end of a TCP connection: its address as IPv6 (an IPv4 one v4-mapped) and its port, both in
// network order.
struct End {
  std::array<std::uint32_t, 4> address;
  std::uint16_t port;
  bool operator==(const End&) const = default;
};

bool is_v4_mapped(const std::array<std::uint32_t, 4>& address) {
  return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
}

End v4_end(std::uint32_t address, std::uint16_t port) {
  return End{{0, 0, htonl(0xffff), address}, port};
}

// The end a socket address names; none for a family other than IPv4 and IPv6.
std::optional<End> end_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return v4_end(v4.sin_addr.s_addr, v4.sin_port);
  }
  if (address.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  End end{{}, v6.sin6_port};
  std::memcpy(end.address.data(), &v6.sin6_addr, sizeof end.address);
  return end;
}

// The end the socket diagnostics describe for a socket of `family`.
std::optional<End> end_of(std::uint8_t family, const std::uint32_t (&address)[4],
                          std::uint16_t port) {
  if (family == AF_INET) return v4_end(address[0], port);
  if (family != AF_INET6) return std::nullopt;
  return End{{address[0], address[1], address[2], address[3]}, port};
}

// The user id of an owner written as a login name or as a number.
std::optional<Account> account_named(const std::string& owner) {
  if (!owner.empty() && std::ranges::all_of(owner, [](char c) { return c >= '0' && c <= '9'; })) {
    const auto uid = decimal<Account>(owner);
    if (!uid || *uid == kUnknownAccount) return std::nullopt;
    return uid;
  }
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return static_cast<Account>(found->pw_uid);
  }
}

}  // namespace

SubordinateIds::SubordinateIds(std::filesystem::path file, std::chrono::milliseconds recheck,
                               const core::Clock& clock)
    : file_(std::move(file)), recheck_(recheck), clock_(clock) {}

Account SubordinateIds::account_of(Account uid) {
  if (uid == kUnknownAccount) return uid;
  refresh();
  // In a sound file (no overlaps) the first range looked at holds it or none does.
  auto after = std::ranges::upper_bound(ranges_, std::uint64_t{uid}, {}, &Range::first);
  while (after != ranges_.begin()) {
    --after;
    if (after->reach <= uid) break;
    if (uid < after->end) return after->owner;
  }
  return uid;
}

SubordinateIds::Version SubordinateIds::version_of(const struct stat& status) {
  constexpr std::int64_t kNs = 1'000'000'000;
  return Version{status.st_dev, status.st_ino, status.st_size,
                 status.st_mtim.tv_sec * kNs + status.st_mtim.tv_nsec,
                 status.st_ctim.tv_sec * kNs + status.st_ctim.tv_nsec};
}

void SubordinateIds::refresh() {
  const std::int64_t now = clock_.now_ms();
  if (looked_ms_ && now - *looked_ms_ < recheck_.count()) return;
  const bool first = !looked_ms_;
  looked_ms_ = now;
  struct stat status {};
  std::optional<Version> seen;
  if (::stat(file_.c_str(), &status) == 0) seen = version_of(status);
  if (!first && seen == version_) return;
  read();
  // One that could not be read is read again once it changes.
  if (!version_) version_ = seen;
}

void SubordinateIds::read() {
  ranges_.clear();
  version_.reset();
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  // The version is that of the file read, so that a change after this is seen at the next look.
  struct stat status {};
  std::string text;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    version_ = version_of(status);
    std::array<char, 64 * 1024> chunk;
    while (text.size() < kMaxFileSize) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto line_end = rest.find('\n');
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
    const auto colon = line.find(':');
    const auto second = colon == std::string_view::npos ? colon : line.find(':', colon + 1);
    if (second == std::string_view::npos || line.find(':', second + 1) != std::string_view::npos) {
      continue;
    }
    const auto first = decimal<std::uint64_t>(line.substr(colon + 1, second - colon - 1));
    const auto count = decimal<std::uint64_t>(line.substr(second + 1));
    if (!first || !count || *count == 0 || *first >= kUnknownAccount) continue;
    const auto owner = account_named(std::string(line.substr(0, colon)));
    if (!owner) continue;
    // Up to the last user id: (uid_t)-1 is none.
    const std::uint64_t end = *first + std::min<std::uint64_t>(*count, kUnknownAccount - *first);
    ranges_.push_back(Range{*first, end, *owner, 0});
  }
  std::ranges::stable_sort(ranges_, {}, &Range::first);
  std::uint64_t reach = 0;
  for (auto& range : ranges_) range.reach = reach = std::max(reach, range.end);
}

PeerAccounts::~PeerAccounts() {
  if (netlink_ >= 0) ::close(netlink_);
}

Account PeerAccounts::owner_of(int connection) {
  return subordinate_ids_.account_of(socket_owner(connection));
}

Account PeerAccounts::socket_owner(int connection) {
  sockaddr_storage local_address{};
  sockaddr_storage remote_address{};
  socklen_t local_size = sizeof local_address;
  socklen_t remote_size = sizeof remote_address;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local_address), &local_size) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&remote_address), &remote_size) != 0) {
    return kUnknownAccount;
  }
  const auto local = end_of(local_address);
  const auto remote = end_of(remote_address);
  if (!local || !remote) return kUnknownAccount;
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return kUnknownAccount;
  }

  // The peer's socket: its own end is our remote one. Addresses and ports stay in network order.
  // A connection between v4-mapped addresses is asked of as the IPv4 one it is: the kernel finds
  // the peer's socket whether it is of IPv4 or of IPv6.
  const bool v4 = is_v4_mapped(local->address) && is_v4_mapped(remote->address);
  Question question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = ++sequence_;
  question.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  question.request.id.idiag_sport = remote->port;
  question.request.id.idiag_dport = local->port;
  if (v4) {
    question.request.id.idiag_src[0] = remote->address[3];
    question.request.id.idiag_dst[0] = local->address[3];
  } else {
    std::ranges::copy(remote->address, question.request.id.idiag_src);
    std::ranges::copy(local->address, question.request.id.idiag_dst);
  }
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
      // exact connection counts. The peer's socket may be of either family (an IPv6 socket
      // connected to a v4-mapped address answers with v4-mapped addresses).
      const auto source =
          end_of(answer->idiag_family, answer->id.idiag_src, answer->id.idiag_sport);
      const auto destination =
          end_of(answer->idiag_family, answer->id.idiag_dst, answer->id.idiag_dport);
      if (source != remote || destination != local || answer->idiag_inode == 0) {
        return kUnknownAccount;
      }
      return answer->idiag_uid;
    }
  }
  return kUnknownAccount;
}

}  // namespace velkor::console
