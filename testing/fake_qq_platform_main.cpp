// A stand-alone fake QQ platform for the browser tests, which run the real program in its own
// process: the OpenAPI (access tokens, the gateway address, any other path answered with an
// empty object) and the WebSocket gateway (hello, then READY after the client identifies).
//
//   velkor_fake_qq_platform <accepted app secret> <lifetime in seconds>
//
// A token request with the accepted secret gets a token; any other secret gets the platform's
// refusal {"code":100016,"message":"invalid appid or secret"}. Listens on 127.0.0.1 only, prints
// "FAKE_QQ <OpenAPI base> <gateway url>" once both listen, and ends by itself when its lifetime
// has passed or its standard input closes.
//
// Standard input also takes commands, one a line: "GROUP <group openid> <content>" sends a
// GROUP_AT_MESSAGE_CREATE event with that content to the connected session. Every message the
// client posts (POST /v2/groups/<openid>/messages) is answered with a message id and printed as
// one line "POSTED <group openid> <JSON body>".
#include <httplib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "testing/fake_gateway.h"

namespace {

using nlohmann::json;
using velkor::test::FakeGateway;
using velkor::test::FakeGatewayConnection;

// Built outside the coroutine: g++ 12 mishandles braced temporaries inside co_await.
std::string hello_text() { return json{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}.dump(); }

std::string ready_text() {
  json user = {{"id", "fake-bot"}, {"username", "验收机器人"}, {"bot", true}};
  json data = {{"session_id", "fake-session"}, {"version", 1}, {"user", user}};
  data["shard"] = json::array({0, 1});
  return json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", data}}.dump();
}

std::string heartbeat_ack_text() { return json{{"op", 11}}.dump(); }

bool is_heartbeat(const std::string& text) {
  auto frame = json::parse(text, nullptr, false);
  return frame.is_object() && frame.value("op", -1) == 1;
}

// Events waiting for the session, queued by the command reader.
std::mutex g_events_mutex;
std::deque<std::string> g_events;
int g_sequence = 1;

std::optional<std::string> next_event() {
  std::lock_guard lock(g_events_mutex);
  if (g_events.empty()) return std::nullopt;
  std::string text = std::move(g_events.front());
  g_events.pop_front();
  return text;
}

void queue_group_message(const std::string& group, const std::string& content) {
  std::lock_guard lock(g_events_mutex);
  ++g_sequence;
  const std::string id = "msg-" + std::to_string(g_sequence);
  json data = {{"id", id},
               {"content", content},
               {"timestamp", "2026-12-15T05:00:00+08:00"},
               {"group_openid", group},
               {"author", {{"member_openid", "member-1"}, {"id", "member-1"}}}};
  g_events.push_back(json{{"op", 0},
                          {"s", g_sequence},
                          {"t", "GROUP_AT_MESSAGE_CREATE"},
                          {"id", "event-" + id},
                          {"d", data}}
                         .dump());
}

boost::asio::awaitable<void> hello_then_ready(FakeGatewayConnection& c) {
  std::string hello = hello_text();
  co_await c.send_text(hello);
  auto identify = co_await c.next_text(std::chrono::seconds(10));
  if (!identify) co_return;
  std::string ready = ready_text();
  co_await c.send_text(ready);
  // Heartbeats are acknowledged so the session stays healthy; queued events go out between.
  // An empty answer before the 100 ms wait has passed means the client left.
  auto quiet = std::chrono::steady_clock::now();
  for (;;) {
    while (auto event = next_event()) co_await c.send_text(*event);
    const auto asked = std::chrono::steady_clock::now();
    auto text = co_await c.next_text(std::chrono::milliseconds(100));
    if (!text) {
      const auto now = std::chrono::steady_clock::now();
      if (now - asked < std::chrono::milliseconds(90) || now - quiet > std::chrono::seconds(60)) {
        co_return;
      }
      continue;
    }
    quiet = std::chrono::steady_clock::now();
    if (is_heartbeat(*text)) {
      std::string ack = heartbeat_ack_text();
      co_await c.send_text(ack);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velkor_fake_qq_platform <accepted app secret> <lifetime seconds>\n";
    return 2;
  }
  const std::string accepted = argv[1];
  const auto lifetime = std::chrono::seconds(std::atoi(argv[2]));

  FakeGateway gateway(lifetime);
  gateway.on_connection(hello_then_ready);

  httplib::Server api;
  api.Post("/app/getAppAccessToken", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    const bool ok = body.is_object() && body.value("clientSecret", std::string()) == accepted;
    res.set_content(ok ? json{{"access_token", "fake-token"}, {"expires_in", "7200"}}.dump()
                       : json{{"code", 100016}, {"message", "invalid appid or secret"}}.dump(),
                    "application/json");
  });
  api.Get("/gateway", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"url", gateway.url()}}.dump(), "application/json");
  });
  api.Get("/gateway/bot", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"url", gateway.url()}, {"shards", 1}}.dump(), "application/json");
  });
  std::mutex out_mutex;
  api.Post(R"(/v2/groups/([^/]+)/messages)", [&](const httplib::Request& req,
                                                  httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(out_mutex);
      std::printf("POSTED %s %s\n", req.matches[1].str().c_str(),
                  body.is_discarded() ? "null" : body.dump().c_str());
      std::fflush(stdout);
    }
    res.set_content(json{{"id", "sent-1"}, {"timestamp", 1'765'000'000}}.dump(), "application/json");
  });
  api.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) {
      res.status = 200;
      res.set_content("{}", "application/json");
    }
  });
  const int port = api.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "fake QQ platform: no port\n";
    return 1;
  }
  std::thread serving([&] { api.listen_after_bind(); });
  std::printf("FAKE_QQ http://127.0.0.1:%d %s\n", port, gateway.url().c_str());
  std::fflush(stdout);

  std::atomic<bool> stdin_closed{false};
  std::thread watch_stdin([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.starts_with("GROUP ")) {
        const auto space = line.find(' ', 6);
        if (space != std::string::npos) {
          queue_group_message(line.substr(6, space - 6), line.substr(space + 1));
        }
      }
    }
    stdin_closed = true;
  });
  watch_stdin.detach();
  std::thread timer([&] {
    const auto end = std::chrono::steady_clock::now() + lifetime;
    while (!stdin_closed && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    api.stop();
  });
  serving.join();
  timer.join();
  std::_Exit(0);
}
