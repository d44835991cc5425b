// The connection bookkeeping of the console web shell: whose connections make room for whose,
// and whose a loopback connection is.
#include "console/src/shell/web/web_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/src/shell/web/peer_account.h"
#include "testing/eventually.h"

namespace velkor::console {
namespace {

constexpr Account kA = 1000;
constexpr Account kB = 1001;
constexpr Account kC = 65534;

// Admits connections one by one, recording which were closed and which account each admission
// named as having made room.
class Admissions {
 public:
  explicit Admissions(ConnectionTable::Limits limits) : table_(limits) {}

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

// Each account has 3 places, all accounts together 6.
TEST(ConnectionTable, AnAccountMakesRoomFromItsOwnConnectionsUnlessAllPlacesAreTaken) {
  struct Case {
    const char* name;
    std::vector<Account> admitted;
    std::set<std::size_t> closed;          // indexes into `admitted`
    std::map<std::size_t, Account> named;  // admissions that made room, and whose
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
      {"all places taken by a newcomer among the most: its own oldest",
       {kA, kA, kB, kB, kC, kC, kC},
       {4},
       {{6, kC}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admissions admissions({.max_authenticated = 2, .per_account = 3, .in_all = 6});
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

// A connected pair of loopback sockets: the listening one is gone once the pair is made.
struct LoopbackPair {
  int client = -1;
  int server = -1;

  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket on 127.0.0.1";
      if (listener >= 0) ::close(listener);
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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

TEST(PeerAccounts, TellsTheOwnerOfTheOtherEndOfALoopbackConnection) {
  PeerAccounts accounts;
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  EXPECT_EQ(accounts.owner_of(pair.server), ::geteuid());
  EXPECT_EQ(accounts.owner_of(pair.client), ::geteuid());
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

}  // namespace
}  // namespace velkor::console
