// Inbound events through the whole path: the fake gateway sends N group messages to one bot's
// session; the pipeline drops repeats, converts, registers the reply credential, writes the
// message-log row (a real SQLite file), writes the "EVENT " line through the real logger (to
// a daily file) and publishes; one broadcast subscriber takes the events.
//
// Reported per run: events per second from the first frame sent to the last event taken, and
// the latency from sending a frame to taking its event (p50, p99), in microseconds. Payloads:
// frames of about 300 bytes and about 8 KB; the files in the temporary folder or, to take the
// disk flush of each SQLite commit out, on /dev/shm; frames sent back to back or at a fixed
// pace. Set-up (connection, Identify, READY) is not timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/temp_folder.h"
#include "core/log_setup.h"
#include "qqapi/client.h"
#include "store/store.h"
#include "testing/event_path_test_support.h"
#include "testing/fake_qq_openapi.h"

namespace velkor::pipeline {
namespace {

namespace v2 = ::velkor::app::v2;
using Steady = std::chrono::steady_clock;
using bench::TempFolder;

class NullLines : public log::LineSink {
 public:
  bool write_line(std::string_view) override { return true; }
};

// The frames of one run: group messages whose frame text is about `bytes` long.
std::vector<std::string> make_frames(std::size_t count, std::size_t bytes) {
  std::vector<std::string> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    nlohmann::json d = {{"id", "M" + std::to_string(i)},
                        {"group_openid", "G1"},
                        {"author", {{"member_openid", "U1"}}},
                        {"content", ""}};
    auto frame = test::dispatch_frame(static_cast<std::int64_t>(i + 2), "GROUP_AT_MESSAGE_CREATE",
                                      "E" + std::to_string(i), d);
    if (frame.size() < bytes) {
      d["content"] = std::string(bytes - frame.size(), 'x');
      frame = test::dispatch_frame(static_cast<std::int64_t>(i + 2), "GROUP_AT_MESSAGE_CREATE",
                                   "E" + std::to_string(i), d);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

double percentile_us(std::vector<std::int64_t> ns, double p) {
  if (ns.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return static_cast<double>(ns[k]) / 1000.0;
}

void BM_EventPath(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  // 1: the database and the log file on /dev/shm, where a commit costs no disk flush.
  const bool in_memory = state.range(2) == 1;
  // Frames per second; 0 sends them back to back, which measures throughput (the latency is
  // then mostly queueing), a pace below the throughput measures the latency of the path.
  const auto rate = state.range(3);
  const auto frames = make_frames(count, bytes);

  if (in_memory && !std::filesystem::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm");
    return;
  }

  for (auto _ : state) {
    TempFolder folder(in_memory ? std::filesystem::path("/dev/shm")
                                : std::filesystem::temp_directory_path());
    velkor::test::FakeQqOpenApi openapi;
    openapi.on_token("tok");
    openapi.on("GET", "/users/@me", velkor::test::ScriptedReply::json(200, {{"username", "B"}}));
    auto client = qqapi::build_openapi_client({.api_base = openapi.base_url(),
                                               .sandbox_api_base = openapi.base_url(),
                                               .token_url = openapi.token_url()})
                      .client;
    client->register_bot_credentials("B", {"secret", false});
    auto store = store::open_store(folder.path() / "velkor.db");
    if (!store) {
      state.SkipWithError("store");
      return;
    }
    // The real logger with its daily file; the console output is thrown away.
    auto built = log::build_logger(
        {"info", "text", folder.path() / "velkor-console.log"}, {},
        log::LogOutputs{.console = std::make_shared<NullLines>(), .console_colour = false});
    auto previous = log::set_logger(built.logger);

    std::vector<std::atomic<std::int64_t>> sent(count);
    std::atomic<bool> go{false};
    const auto ready = test::dispatch_frame(1, "READY", "", {{"session_id", "s"}});
    test::EventPathHarness path("B", *store, client, core::Clock::system());
    path.gateway.on_connection(
        [&](velkor::test::FakeGatewayConnection& c) -> boost::asio::awaitable<void> {
          co_await c.send_text(test::hello_frame());
          if (!co_await c.next_text(std::chrono::seconds(20))) co_return;
          co_await c.send_text(ready);
          while (!go.load()) co_await c.next_text(std::chrono::milliseconds(1));
          boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
          const auto start = Steady::now();
          for (std::size_t i = 0; i < count; ++i) {
            if (rate > 0) {
              pace.expires_at(start + std::chrono::nanoseconds(1'000'000'000 * i / rate));
              co_await pace.async_wait(boost::asio::use_awaitable);
            }
            sent[i].store(Steady::now().time_since_epoch().count());
            co_await c.send_text(frames[i]);
          }
          co_await c.next_text(std::chrono::seconds(120));
        });
    auto rx = path.subscribe();
    path.start();
    while (path.status().get().kind != gateway::SessionStatus::Kind::kRunning) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<std::int64_t> taken(count, 0);
    std::size_t got = 0;
    std::uint64_t lost = 0;
    go.store(true);
    while (got + lost < count) {
      auto item = rx.recv_for(std::chrono::seconds(30));
      const auto now = Steady::now().time_since_epoch().count();
      if (auto* event = std::get_if<v2::AppEvent>(&item)) {
        taken[std::stoul(event->id().substr(1))] = now;
        ++got;
      } else if (auto* lag = std::get_if<core::Lagged>(&item)) {
        lost += lag->skipped;
      } else {
        break;
      }
    }
    path.stop();
    log::set_logger(previous);

    std::vector<std::int64_t> latencies;
    std::int64_t first = INT64_MAX;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (taken[i] == 0) continue;
      latencies.push_back(taken[i] - sent[i].load());
      first = std::min(first, sent[i].load());
      last = std::max(last, taken[i]);
    }
    const double seconds = got == 0 ? 1.0 : static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["events_per_s"] = static_cast<double>(got) / seconds;
    state.counters["p50_us"] = percentile_us(latencies, 0.50);
    state.counters["p99_us"] = percentile_us(latencies, 0.99);
    state.counters["lost"] = static_cast<double>(count - got);
    state.counters["frame_bytes"] = static_cast<double>(frames.front().size());
  }
}

BENCHMARK(BM_EventPath)
    ->ArgNames({"bytes", "events", "shm", "rate"})
    ->Args({300, 20'000, 0, 0})
    ->Args({8192, 20'000, 0, 0})
    ->Args({300, 20'000, 1, 0})
    ->Args({8192, 20'000, 1, 0})
    ->Args({300, 5'000, 0, 1'000})
    ->Args({8192, 5'000, 0, 1'000})
    ->Args({300, 5'000, 1, 1'000})
    ->Args({8192, 5'000, 1, 1'000})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::pipeline

BENCHMARK_MAIN();
