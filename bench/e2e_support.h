// What the benches that run the real program share: its folder, the loopback fake OpenAPI that
// answers it, the gateway frames they send it, the yardstick beside it, and readings of
// /proc/<pid>/status.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/src/testing/child_process_test_support.h"
#include "testing/fake_gateway.h"

namespace velkor::bench {

// Where the program's passive replies to group G1 are POSTed.
inline constexpr std::string_view kReplyPath = "/v2/groups/G1/messages";

// The OpenAPI and token endpoints the program calls, on 127.0.0.1: an access token, the gateway
// at `gateway_url`, the bot's user, and the reply POST, which is handed to `on_reply` first (on
// the server's thread, as it arrives) and then answered.
class FakeOpenApi {
 public:
  using OnReply = std::function<void(const httplib::Request&)>;

  FakeOpenApi(const std::string& gateway_url, OnReply on_reply);
  ~FakeOpenApi();
  FakeOpenApi(const FakeOpenApi&) = delete;
  FakeOpenApi& operator=(const FakeOpenApi&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token_url() const { return base_url() + "/app/getAppAccessToken"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Prepares the program's folder `root`: a copy of the executable `program`, `apps` copies of the
// sample echo app in developer mode (the first "echo", then "echo2", ...), and a store with
// developer mode on and `bots` bots (102030405 on). Points the program's QQ addresses at `api`
// and its data folder at `xdg` through the environment. Exits when the store cannot be prepared.
void prepare_program(const std::filesystem::path& root, const std::filesystem::path& program,
                     const std::filesystem::path& xdg, const FakeOpenApi& api, int bots, int apps);

// Starts the yardstick (bench_yardstick: one JSON parse and one POST per event on one thread)
// against the gateway at `gateway_url` and `api`, its output into `output`.
void start_yardstick(std::optional<test::Child>& child, const std::string& gateway_url,
                     const FakeOpenApi& api, const std::filesystem::path& output);

// Hello (with the given heartbeat interval) and READY once the Identify came, on a new
// connection of the fake gateway; false when no Identify came within 30 s.
boost::asio::awaitable<bool> open_session(test::FakeGatewayConnection& c,
                                          int heartbeat_interval_ms);

// The gateway frame of group @-message `index`: event "E<index>", message "M<index>" from U1 in
// G1, sequence number index + 2 (READY is 1).
std::string group_message(std::size_t index);

// The value of `key` (say "VmRSS:") in /proc/<pid>/status, in its own unit (kB for memory); 0
// when it is not there.
long status_value(pid_t pid, const std::string& key);

// The same of a memory figure, in MB.
inline double status_mb(pid_t pid, const std::string& key) {
  return static_cast<double>(status_value(pid, key)) / 1024.0;
}

// The value at fraction `p` of `values` sorted (the lower one between two); 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace velkor::bench
