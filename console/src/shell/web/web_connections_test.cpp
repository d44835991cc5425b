// The connection bookkeeping of the console web shell: whose connections make room for whose,
// and whose a loopback connection is.
#include "console/src/shell/web/web_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/src/shell/web/peer_account.h"
#include "core/clock.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

constexpr Account kA = 1000;
constexpr Account kB = 1001;
constexpr Account kC = 65534;
constexpr Account kD = 100000;
constexpr Account kE = 100001;
constexpr Account kF = 100002;
constexpr Account kG = 100003;
constexpr Account kOwn = 1002;
constexpr Account kRoot = 0;

// Admits connections one by one, recording which were closed and which account each admission
// named as having made room.
class Admissions {
 public:
  explicit Admissions(ConnectionTable::Limits limits, std::set<Account> spared = {})
      : table_(limits, std::move(spared)) {}

  std::uint64_t admit(Account account) {
    const std::size_t index = ids_.size();
    const auto admitted = table_.admit(account, [this, index] { closed_.insert(index); });
    ids_.push_back(admitted.id);
    evicted_.push_back(admitted.evicted);
    return admitted.id;
  }

  ConnectionTable& table() { return table_; }
  const std::set<std::size_t>& closed() const { return closed_; }
  const std::vector<std::optional<Account>>& evicted() const { return evicted_; }
  std::uint64_t id(std::size_t index) const { return ids_.at(index); }

 private:
  ConnectionTable table_;
  std::vector<std::uint64_t> ids_;
  std::set<std::size_t> closed_;  // by admission index
  std::vector<std::optional<Account>> evicted_;
};

std::string text(const std::set<std::size_t>& indexes) {
  std::string out;
  for (const auto i : indexes) out += std::to_string(i) + " ";
  return out;
}

// Each account has 3 places, all accounts together 6 unless a case says otherwise; the spared
// accounts stand for the program's own and root.
TEST(ConnectionTable, AnAccountMakesRoomFromItsOwnConnectionsUnlessAllPlacesAreTaken) {
  struct Case {
    const char* name;
    std::vector<Account> admitted;
    std::set<std::size_t> closed;          // indexes into `admitted`
    std::map<std::size_t, Account> named;  // admissions that made room, and whose
    std::set<Account> spared = {};
    std::size_t in_all = 6;
  };
  const std::vector<Case> cases = {
      {"beyond its places an account closes its own oldest",
       {kA, kA, kA, kA, kA},
       {0, 1},
       {{3, kA}, {4, kA}}},
      {"a flood of one account closes none of another's",
       {kB, kB, kA, kA, kA, kA, kA, kA, kA, kB},
       {2, 3, 4, 5},
       {{5, kA}, {6, kA}, {7, kA}, {8, kA}}},
      {"the connections of no known owner are one account of their own",
       {kUnknownAccount, kA, kUnknownAccount, kUnknownAccount, kUnknownAccount},
       {0},
       {{4, kUnknownAccount}}},
      {"all places taken: the account that holds the most gives its oldest",
       {kA, kA, kA, kB, kB, kC, kC},
       {0},
       {{6, kA}}},
      {"all places taken by a newcomer that alone holds the most: its own oldest",
       {kA, kA, kB, kB, kC, kC, kC},
       {4},
       {{6, kC}}},
      {"all places taken by accounts of one each: the oldest of another, not the newcomer",
       {kA, kB, kC, kD, kE, kF, kG},
       {0},
       {{6, kA}}},
      {"a newcomer among several that hold the most: the oldest of another of them",
       {kB, kB, kA, kC, kC, kD, kA},
       {0},
       {{6, kB}}},
      {"the spared accounts hold the most: the most of the others gives its oldest",
       {kRoot, kRoot, kRoot, kA, kA, kB, kC},
       {3},
       {{6, kA}},
       {kRoot, kOwn}},
      {"only spared accounts besides the newcomer's: the newcomer is closed",
       {kRoot, kRoot, kRoot, kOwn, kOwn, kOwn, kA},
       {6},
       {{6, kA}},
       {kRoot, kOwn}},
      {"only spared accounts hold places: none is closed beyond all places",
       {kOwn, kOwn, kRoot, kRoot, kOwn, kRoot},
       {},
       {},
       {kRoot, kOwn},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admissions admissions({.max_authenticated = 2, .per_account = 3, .in_all = c.in_all}, c.spared);
    for (const auto account : c.admitted) admissions.admit(account);
    EXPECT_EQ(admissions.closed(), c.closed) << "closed: " << text(admissions.closed());
    for (std::size_t i = 0; i < c.admitted.size(); ++i) {
      const auto named = c.named.find(i);
      const auto said = admissions.evicted()[i];
      if (named == c.named.end()) {
        EXPECT_FALSE(said.has_value()) << "admission " << i << " named account " << *said;
      } else {
        EXPECT_EQ(said, named->second) << "admission " << i;
      }
    }
    EXPECT_EQ(admissions.table().unauthenticated(), c.admitted.size() - c.closed.size());
  }
}

// An account one of whose connections has shown the token (the operator's browser under an
// account of its own) is spared from then on, as the program's own: when all places are taken,
// another account gives its oldest even where the two hold as many. The connections whose owner
// cannot be told stay one account that gives its places.
TEST(ConnectionTable, AnAccountThatHasShownTheTokenIsSparedFromThenOn) {
  struct Case {
    const char* name;
    Account operator_account;
    std::size_t closed;  // index of the admission closed when the newcomer came
  };
  const std::vector<Case> cases = {
      {"a known account", kA, 3},
      {"no known owner", kUnknownAccount, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admissions admissions({.max_authenticated = 4, .per_account = 3, .in_all = 4});
    admissions.admit(c.operator_account);  // 0: shows the token
    ASSERT_EQ(admissions.table().authenticate(admissions.id(0)),
              ConnectionTable::Authentication::kGranted);
    // Its later connections, then another account's as many, then a newcomer of a third.
    for (const Account account : {c.operator_account, c.operator_account, kB, kB, kC}) {
      admissions.admit(account);
    }
    EXPECT_EQ(admissions.closed(), (std::set<std::size_t>{c.closed}))
        << "closed: " << text(admissions.closed());
  }
}

// A connection that shows the token leaves its account's places; one closed to make room, or
// one more than the cap of those that showed it, is refused, each saying which.
TEST(ConnectionTable, ShowingTheTokenLeavesTheAccountsPlacesUpToTheCap) {
  Admissions admissions({.max_authenticated = 2, .per_account = 2, .in_all = 4});
  admissions.admit(kA);  // 0
  admissions.admit(kA);  // 1
  admissions.admit(kA);  // 2: closes 0
  EXPECT_EQ(admissions.table().authenticate(admissions.id(0)),
            ConnectionTable::Authentication::kClosed);
  EXPECT_EQ(admissions.table().authenticate(admissions.id(1)),
            ConnectionTable::Authentication::kGranted);
  EXPECT_EQ(admissions.table().authenticate(admissions.id(1)),
            ConnectionTable::Authentication::kGranted);
  EXPECT_EQ(admissions.table().unauthenticated(kA), 1u);
  admissions.admit(kA);  // 3: A holds two without the token again, none closed
  EXPECT_EQ(admissions.closed(), (std::set<std::size_t>{0}));
  EXPECT_EQ(admissions.table().authenticate(admissions.id(2)),
            ConnectionTable::Authentication::kGranted);
  EXPECT_EQ(admissions.table().authenticate(admissions.id(3)),
            ConnectionTable::Authentication::kFull);
  EXPECT_EQ(admissions.table().authenticated(), 2u);

  admissions.table().remove(admissions.id(1));
  admissions.table().remove(admissions.id(3));
  admissions.table().remove(admissions.id(0));  // gone already: ignored
  EXPECT_EQ(admissions.table().authenticated(), 1u);
  EXPECT_EQ(admissions.table().unauthenticated(), 0u);
  EXPECT_EQ(admissions.table().unauthenticated(kA), 0u);
}

// Over a minute, the line about refusals names every account they were of, each once.
TEST(RateLimitedWarning, NamesEveryValueSinceThePreviousLine) {
  core::ManualClock clock;
  test::LogCapture logs(log::Level::kWarn);
  RateLimitedWarning warning("velkor_test", "断开", std::chrono::minutes(1), clock);
  const auto lines = [&] { return logs.with_message("断开"); };

  warning.note(account_field(kA));
  ASSERT_EQ(lines().size(), 1u);
  clock.advance(10'000);
  for (const auto account : {kB, kA, kUnknownAccount, kB}) warning.note(account_field(account));
  ASSERT_EQ(lines().size(), 1u) << "a second line within the minute";
  clock.advance(50'000);
  warning.note(account_field(kC));
  // Another 20 accounts within the next minute: the first 16 are named.
  clock.advance(1'000);
  for (Account account = 2000; account < 2020; ++account) warning.note(account_field(account));
  clock.advance(60'000);
  warning.note(account_field(kA));

  std::string sixteen;
  for (Account account = 2000; account < 2016; ++account) {
    sixteen += std::to_string(account) + ",";
  }
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {1, std::to_string(kA)},
      {5, std::to_string(kB) + "," + std::to_string(kA) + ",未知," + std::to_string(kC)},
      {21, sixteen + "…"},
  };
  const auto said = lines();
  ASSERT_EQ(said.size(), expected.size());
  for (std::size_t i = 0; i < said.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(said[i].fields.size(), 2u);
    EXPECT_EQ(said[i].fields[0].name, "count");
    EXPECT_EQ(said[i].fields[0].value.to_string(), std::to_string(expected[i].first));
    EXPECT_EQ(said[i].fields[1].name, "uid");
    EXPECT_EQ(said[i].fields[1].value.to_string(), expected[i].second);
  }
  // A line of one account gives its id as a number.
  EXPECT_EQ(said[0].fields[1].value.kind(), log::Value::Kind::kUInt);
}

// The name of the account that runs the tests, and its user id.
std::pair<std::string, Account> own_account() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return {found->pw_name, found->pw_uid};
  }
  return {"root", 0};
}

TEST(SubordinateIds, AUserIdInARangeCountsAsTheAccountThatOwnsIt) {
  test::TempDir dir;
  const auto file = dir.path() / "subuid";
  const auto [name, uid] = own_account();
  const std::string others =
      "4242:200000:10\n"
      "4343:200005:2\n"
      "velkor-no-such-account:300000:10\n"
      "no fields\n"
      "5000:400000\n"
      "5000:400000:10:1\n"
      "5001:x:10\n"
      "5002:500000:0\n"
      "5003:600000:-1\n"
      ":700000:10\n"
      "\n"
      "6000:4294967200:1000\n"
      "7000:800000:10";  // the last line without its end
  test::write_file(file, name + ":100000:65536\n" + others);
  SubordinateIds ids(file);
  const std::vector<std::pair<Account, Account>> cases = {
      {100000, uid},
      {165535, uid},
      {165536, 165536},
      {99999, 99999},
      {200000, 4242},
      {200004, 4242},
      {200005, 4343},  // overlapping: the later start holds it
      {200007, 4242},
      {200010, 200010},
      {300000, 300000},
      {400000, 400000},
      {400001, 400001},
      {500000, 500000},
      {600000, 600000},
      {700000, 700000},
      {4294967294, 6000},
      {800009, 7000},
      {1000, 1000},
      {0, 0},
      {kUnknownAccount, kUnknownAccount},
  };
  for (const auto& [asked, account] : cases) {
    EXPECT_EQ(ids.account_of(asked), account) << "user id " << asked;
  }
}

// Read at the first question, then again once the file has changed (replaced, rewritten in
// place, removed), and looked at no more than once a second.
TEST(SubordinateIds, ReadsTheFileAgainOnceItChanges) {
  test::TempDir dir;
  const auto file = dir.path() / "subuid";
  core::ManualClock clock;
  SubordinateIds ids(file, std::chrono::seconds(1), clock);
  const auto replace = [&](std::string_view text) {
    test::write_file(dir.path() / "subuid+", text);
    std::filesystem::rename(dir.path() / "subuid+", file);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    Account account;  // of user id 200001, a second after the change
  };
  const std::vector<Step> steps = {
      {"no file", [] {}, 200001},
      {"a file put in its place", [&] { replace("4242:200000:10\n"); }, 4242},
      {"rewritten in place", [&] { test::write_file(file, "42424:200000:10\n"); }, 42424},
      {"replaced by another", [&] { replace("4343:200000:10\n"); }, 4343},
      {"removed", [&] { std::filesystem::remove(file); }, 200001},
  };
  Account before = ids.account_of(200001);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    clock.advance(999);
    EXPECT_EQ(ids.account_of(200001), before) << "looked at again within the second";
    clock.advance(1);
    EXPECT_EQ(ids.account_of(200001), step.account);
    before = step.account;
  }
}

// Where a loopback socket listens or connects: 127.0.0.1, ::1, or 127.0.0.1 v4-mapped on an IPv6
// socket.
enum class Loopback { kV4, kV6, kV4Mapped };

// The socket address of `where` at `port` (0: any), and its length.
std::pair<sockaddr_storage, socklen_t> loopback_address(Loopback where, std::uint16_t port) {
  sockaddr_storage storage{};
  if (where == Loopback::kV4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {storage, sizeof v4};
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, where == Loopback::kV6 ? "::1" : "::ffff:127.0.0.1", &v6.sin6_addr);
  return {storage, sizeof v6};
}

// A connected pair of loopback sockets: the listening one is gone once the pair is made. An
// IPv6 listener on ::1 takes IPv6 only (as the console's does); one on a v4-mapped address takes
// IPv4 connections.
struct LoopbackPair {
  int client = -1;
  int server = -1;

  explicit LoopbackPair(Loopback listen_on = Loopback::kV4, Loopback connect_to = Loopback::kV4) {
    auto [address, size] = loopback_address(listen_on, 0);
    const int listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int v6_only = listen_on == Loopback::kV6 ? 1 : 0;
    if (listener < 0 ||
        (listen_on != Loopback::kV4 &&
         ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket on loopback (" << static_cast<int>(listen_on) << ")";
      if (listener >= 0) ::close(listener);
      return;
    }
    const std::uint16_t port =
        ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    const auto [target, target_size] = loopback_address(connect_to, port);
    client = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&target), target_size) != 0) {
      ADD_FAILURE() << "no connection to the listening socket";
    }
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// Whether this machine can listen on `where`.
bool can_listen_on(Loopback where) {
  auto [address, size] = loopback_address(where, 0);
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
  ::close(fd);
  return bound;
}

TEST(PeerAccounts, TellsTheOwnerOfTheOtherEndOfALoopbackConnection) {
  PeerAccounts accounts;
  // Each end of a connection whose sockets are of either family: an IPv6 socket connected to
  // 127.0.0.1 v4-mapped is its account's as an IPv4 one is, not one of no known owner.
  struct Case {
    const char* name;
    Loopback listen_on;
    Loopback connect_to;
  };
  const std::vector<Case> cases = {
      {"IPv4", Loopback::kV4, Loopback::kV4},
      {"an IPv6 socket to an IPv4 listener", Loopback::kV4, Loopback::kV4Mapped},
      {"an IPv4 socket to a v4-mapped IPv6 listener", Loopback::kV4Mapped, Loopback::kV4},
      {"IPv6", Loopback::kV6, Loopback::kV6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!can_listen_on(c.listen_on) || !can_listen_on(c.connect_to)) {
      std::cout << "skipped, this machine has no such loopback address: " << c.name << "\n";
      continue;
    }
    LoopbackPair pair(c.listen_on, c.connect_to);
    ASSERT_GE(pair.server, 0);
    EXPECT_EQ(accounts.owner_of(pair.server), ::geteuid());
    EXPECT_EQ(accounts.owner_of(pair.client), ::geteuid());
  }

  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  // Asked again and again, with the same diagnostics socket.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(accounts.owner_of(pair.server), ::geteuid()) << i;

  // Once the other end is closed, the kernel no longer knows its owner.
  ::close(pair.client);
  pair.client = -1;
  Account seen = 0;
  EXPECT_TRUE(test::eventually([&] {
    return (seen = accounts.owner_of(pair.server)) == kUnknownAccount;
  })) << "still said to be account "
      << seen;

  // Not a connected socket.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(accounts.owner_of(pipe_ends[0]), kUnknownAccount);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(accounts.owner_of(-1), kUnknownAccount);
}

TEST(PeerAccounts, CountsASubordinateUserIdAsTheAccountThatOwnsItsRange) {
  test::TempDir dir;
  const auto file = dir.path() / "subuid";
  test::write_file(file, "4242:" + std::to_string(::geteuid()) + ":1\n");
  PeerAccounts accounts(file);
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  EXPECT_EQ(accounts.owner_of(pair.server), 4242u);
}

}  // namespace
}  // namespace velkor::console
