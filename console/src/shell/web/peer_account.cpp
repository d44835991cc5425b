#include "console/src/shell/web/peer_account.h"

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
