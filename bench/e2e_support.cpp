/*
 * Helpers for the end-to-end benches that run the real program: a loopback HTTP server standing in
 * for the platform's OpenAPI, preparation of the program's folder, store and environment, a
 * launcher for the yardstick, gateway frames for the fake gateway, and readings from /proc. A
 * FakeOpenApi is built first, because prepare_program and start_yardstick both take its base URL.
 * open_session runs on each fake gateway connection before any frame from group_message is sent
 * there.
 */
#include "bench/e2e_support.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "admin/bot_config.h"
#include "store/settings.h"
#include "store/store.h"

namespace velkor::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

FakeOpenApi::FakeOpenApi(const std::string& gateway_url, OnReply on_reply) {
  server_.Post("/app/getAppAccessToken", [](const httplib::Request&, httplib::Response& res) {
    // The token reply gives expires_in as a JSON string, not a number.
    res.set_content(R"({"access_token":"token-1","expires_in":"7200"})", "application/json");
  });
  server_.Get("/gateway", [gateway_url](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"url", gateway_url}}.dump(), "application/json");
  });
  server_.Get("/users/@me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"username":"bench-bot"})", "application/json");
  });
  // on_reply runs on the server's thread before the response is written, so a recorded arrival
  // always precedes the program seeing the answer.
  server_.Post(std::string(kReplyPath), [on_reply = std::move(on_reply)](
                                            const httplib::Request& req, httplib::Response& res) {
    on_reply(req);
    res.set_content(R"({"id":"R","timestamp":1})", "application/json");
  });
  server_.set_tcp_nodelay(true);
  // cpp-httplib closes a kept-alive connection after 5 requests unless told otherwise; the
  // platform does not, and a new connection per 5 replies would be counted as the program's.
  server_.set_keep_alive_max_count(1u << 30);
  // The port is chosen by the system, and base_url and token_url are built from it.
  port_ = server_.bind_to_any_port("127.0.0.1");
  // The constructor waits until the listen loop runs, so requests sent right after construction
  // are not refused.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

// stop() makes listen_after_bind return, and only then can the thread be joined.
FakeOpenApi::~FakeOpenApi() {
  server_.stop();
  thread_.join();
}

void prepare_program(const fs::path& root, const fs::path& program, const fs::path& xdg,
                     const FakeOpenApi& api, int bots, int apps) {
  fs::create_directories(root / "db");
  fs::create_directories(root / "dev");
  fs::copy_file(program, root / "velkor");
  for (int a = 0; a < apps; ++a) {
    // Index 0 is named echo and index a otherwise echo<a+1>, so a=1 gives echo2.
    const std::string name = a == 0 ? "echo" : "echo" + std::to_string(a + 1);
    const fs::path dir = root / "dev" / name;
    fs::copy(VELKOR_ECHO_APP_DIR, dir, fs::copy_options::recursive);
    // Every copy after the first gets its library renamed and its manifest name and linux entry
    // rewritten, so each copy is a distinct app.
    if (a > 0) {
      fs::rename(dir / "app.echo.velkor.so", dir / ("app." + name + ".velkor.so"));
      std::ifstream in(dir / "manifest.json");
      json manifest = json::parse(in);
      manifest["name"] = name;
      manifest["entry"]["linux"] = "./app." + name + ".velkor.so";
      std::ofstream(dir / "manifest.json") << manifest.dump();
    }
  }
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ::setenv("VELKOR_QQ_API_BASE", api.base_url().c_str(), 1);
  ::setenv("VELKOR_QQ_SANDBOX_API_BASE", api.base_url().c_str(), 1);
  ::setenv("VELKOR_QQ_TOKEN_URL", api.token_url().c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  auto store = store::open_store(root / "db" / "velkor.db");
  // The && chain stops at the first failure: an unopened store skips the dev-mode write, and the
  // loop ends once a bot fails to persist.
  bool prepared = store && store::set_setting(**store, "fw.dev_mode", "1");
  for (int b = 0; prepared && b < bots; ++b) {
    // Bot ids are consecutive from 102030405.
    prepared = admin::persist_created_bot(**store, std::to_string(102030405 + b), "app-secret",
                                          1 << 25, false)
                   .has_value();
  }
  if (!prepared) {
    std::printf("cannot prepare the program's store\n");
    std::exit(2);
  }
}

void start_yardstick(std::optional<test::Child>& child, const std::string& gateway_url,
                     const FakeOpenApi& api, const fs::path& output) {
  test::ChildOptions options;
  options.args = {gateway_url, api.base_url()};
  child.emplace(VELKOR_YARDSTICK, output, std::move(options));
}

boost::asio::awaitable<bool> open_session(test::FakeGatewayConnection& c,
                                          int heartbeat_interval_ms) {
  std::string hello =
      json{{"op", 10}, {"d", {{"heartbeat_interval", heartbeat_interval_ms}}}}.dump();
  co_await c.send_text(hello);
  // Waits up to 30 s for the client's next frame, expected to be Identify, before sending READY
  // with sequence 1.
  if (!co_await c.next_text(30s)) co_return false;
  json user = {{"id", "bot"}, {"username", "bench-bot"}};
  std::string ready =
      json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", {{"session_id", "S"}, {"user", user}}}}
          .dump();
  co_await c.send_text(ready);
  co_return true;
}

std::string group_message(std::size_t index) {
  const std::string n = std::to_string(index);
  json d = {{"id", "M" + n},
            {"group_openid", "G1"},
            {"content", "hello " + n},
            {"author", {{"member_openid", "U1"}}}};
  // The sequence starts at index + 2 because READY used 1, so message 0 carries s 2.
  return json{{"op", 0},
              {"s", static_cast<std::int64_t>(index + 2)},
              {"t", "GROUP_AT_MESSAGE_CREATE"},
              {"id", "E" + n},
              {"d", d}}
      .dump();
}

long status_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  long value = 0;
  // Reads the file word by word and takes the token after each match. The last match wins, and the
  // result stays 0 when the key or the file is absent.
  while (in >> word) {
    if (word == key) in >> value;
  }
  return value;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  // k = floor(p*(n-1)). For n=1000 and p=0.99 that is 989.01, so k is 989. nth_element works on
  // the by-value copy, so the caller's vector keeps its order.
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace velkor::bench
