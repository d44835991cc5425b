// The event path over minutes, run by hand: bench_event_path_minutes [seconds, 600]
//
// First the duplicate filter and the reply-credential table alone, in this process, fed at
// 1000/s for twice the filter's window, so that both end full and expiring (600,000 ids, 300,000
// credentials): their heap bytes per entry (mallinfo2), and the filter's slow sightings.
//
// Then the real program, as bench_end_to_end runs it (a copy in a temporary folder, headless,
// the loopback fake QQ platform, 1 bot, the sample echo app in developer mode): 1,000 frames at
// 200/s to warm up, then group @-messages at 1000/s for the given time, each answered by the app
// with a passive reply POSTed to the fake OpenAPI. The latency of an event is from its frame's
// write to its reply's arrival. Per minute of the run (by when the frame was due): the events
// answered, p99, the worst latency, and the program's resident memory (VmRSS) and the load
// average at the minute's end. The fake gateway acknowledges heartbeats.
//
// Then the yardstick (bench_yardstick: one JSON parse and one POST per event on one thread),
// measured the same way for the same time; with VELKOR_MINUTES_TOGETHER=1 at the same time as
// the program instead, against fakes of its own. At the end, the program's worst minute against
// max(10 ms, the yardstick's worst), and its VmRSS at the end against 60 MB.
//
// A shorter time checks that the bench works; the minutes are then shorter too (a sixth of the
// run each, at least 10 s).
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "bench/temp_folder.h"
#include "console/src/testing/child_process_test_support.h"
#include "pipeline/duplicate_filter.h"
#include "pipeline/reply_credentials.h"
#include "testing/fake_gateway.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using test::FakeGateway;
using test::FakeGatewayConnection;

constexpr std::string_view kHeartbeatAck = R"({"op":11})";
constexpr long kRate = 1000;
constexpr std::size_t kWarm = 1000;  // at 200/s
constexpr double kFloorMs = 10.0;
constexpr double kRssLimitMb = 60.0;

double load_average() {
  double load[3] = {0, 0, 0};
  return ::getloadavg(load, 3) > 0 ? load[0] : -1;
}

// The duplicate filter and the reply-credential table alone, fed as the program feeds them at
// 1000 events/s: their heap bytes per entry once full, and the sightings that took long.
void run_tables() {
  constexpr std::int64_t kIds = 2 * pipeline::kDuplicateWindowMs;  // one per ms
  {
    const auto heap_before = ::mallinfo2().uordblks;
    pipeline::DuplicateFilter filter;
    std::int64_t slowest_ns = 0;
    std::size_t over_100us = 0;
    for (std::int64_t i = 0; i < kIds; ++i) {
      const auto start = Steady::now();
      filter.first_sighting("102030405", fmt::format("ROBOT1.0_{:016}", i), i);
      const std::int64_t ns = (Steady::now() - start).count();
      slowest_ns = std::max(slowest_ns, ns);
      over_100us += ns > 100'000 ? 1 : 0;
    }
    const auto held = static_cast<double>(::mallinfo2().uordblks - heap_before);
    const std::size_t entries = filter.size();
    const auto start = Steady::now();
    const std::size_t swept = filter.sweep(kIds + pipeline::kDuplicateWindowMs);
    const double sweep_ms = static_cast<double>((Steady::now() - start).count()) / 1e6;
    std::printf(
        "duplicate filter, %lld ids at 1000/s: %zu remembered, %.1f bytes of heap each; "
        "sightings over 0.1 ms: %zu, slowest %.3f ms; expiring all %zu at once (batches of %zu) "
        "%.1f ms\n",
        static_cast<long long>(kIds), entries, held / static_cast<double>(entries), over_100us,
        static_cast<double>(slowest_ns) / 1e6, swept, pipeline::DuplicateFilter::kExpiryBatch,
        sweep_ms);
  }
  {
    // Group messages: 300 s, five uses, one taken by the reply.
    const auto heap_before = ::mallinfo2().uordblks;
    pipeline::ReplyCredentialTable table;
    for (std::int64_t i = 0; i < kIds; ++i) {
      const std::string id = fmt::format("ROBOT1.0_{:016}", i);
      table.put("102030405", id, {.expires_at = i + 300'000, .next_seq = 1, .uses = 5});
      (void)table.consume("102030405", id, i);
      if (i % 60'000 == 0) table.sweep(i);
    }
    table.sweep(kIds);
    const auto held = static_cast<double>(::mallinfo2().uordblks - heap_before);
    std::printf(
        "reply credentials, %lld at 1000/s swept every 60 s: %zu held, %.1f bytes of heap "
        "each\n",
        static_cast<long long>(kIds), table.size(), held / static_cast<double>(table.size()));
  }
}

// The frames of a run on the gateway's first connection, paced by a timer: frames that fell due
// while the thread waited go out together in one write. Heartbeats are acknowledged.
class FrameSender {
 public:
  explicit FrameSender(std::size_t total) : total_(total), sent_at_(total) {}

  std::size_t total() const { return total_; }
  std::int64_t sent_at(std::size_t i) const { return sent_at_[i].load(); }
  // When the 1000/s frames began (steady ns), 0 before.
  std::int64_t main_start() const { return main_start_.load(); }
  bool done() const { return done_.load(); }
  void stop() { stopped_.store(true); }

  boost::asio::awaitable<void> serve(FakeGatewayConnection& c) {
    if (!co_await bench::open_session(c, 41250)) co_return;
    if (c.index() != 0) {
      std::printf("the gateway saw connection %d: the session was lost\n", c.index() + 1);
      co_return;
    }
    // The app is loaded before the session starts; a second for it to settle.
    boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
    pace.expires_after(1s);
    co_await pace.async_wait(boost::asio::use_awaitable);
    const auto start = Steady::now();
    const auto main = start + std::chrono::milliseconds(kWarm * 5);
    main_start_.store(main.time_since_epoch().count());
    auto due = [&](std::size_t i) {
      if (i < kWarm) return start + std::chrono::milliseconds(5 * i);
      return main +
             std::chrono::nanoseconds(1'000'000'000LL * static_cast<long long>(i - kWarm) / kRate);
    };
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < total_ && !stopped_.load();) {
      pace.expires_at(due(i));
      co_await pace.async_wait(boost::asio::use_awaitable);
      const auto now = Steady::now();
      batch.clear();
      for (; i < total_ && (batch.empty() || due(i) <= now); ++i) {
        sent_at_[i].store(now.time_since_epoch().count());
        batch.push_back(bench::group_message(i));
      }
      co_await c.send_texts(std::move(batch));
      while (auto text = co_await c.next_text(0ms)) {
        const json payload = json::parse(*text, nullptr, false);
        if (payload.is_object() && payload.value("op", -1) == 1) {
          co_await c.send_text(std::string(kHeartbeatAck));
        }
      }
    }
    done_.store(true);
    while (!stopped_.load()) {
      if (auto text = co_await c.next_text(100ms)) {
        const json payload = json::parse(*text, nullptr, false);
        if (payload.is_object() && payload.value("op", -1) == 1) {
          co_await c.send_text(std::string(kHeartbeatAck));
        }
      }
    }
  }

 private:
  std::size_t total_;
  std::vector<std::atomic<std::int64_t>> sent_at_;
  std::atomic<std::int64_t> main_start_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stopped_{false};
};

// The OpenAPI and token endpoints; each reply POST's latency is noted as it arrives.
class Platform {
 public:
  Platform(const std::string& gateway_url, FrameSender& sender)
      : sender_(sender),
        latency_ms_(sender.total(), NAN),
        api_(gateway_url, [this](const httplib::Request& req) {
          const auto now = Steady::now().time_since_epoch().count();
          const json body = json::parse(req.body, nullptr, false);
          const std::string id = body.is_object() ? body.value("msg_id", "") : "";
          if (id.size() >= 2) {
            const std::size_t index = std::stoul(id.substr(1));
            if (index < sender_.total()) {
              std::lock_guard lock(mu_);
              latency_ms_[index] = static_cast<float>(now - sender_.sent_at(index)) / 1e6F;
            }
          }
          answered_.fetch_add(1);
        }) {}

  const bench::FakeOpenApi& api() const { return api_; }
  std::size_t answered() const { return answered_.load(); }
  std::vector<float> latencies() {
    std::lock_guard lock(mu_);
    return latency_ms_;
  }

 private:
  FrameSender& sender_;
  std::mutex mu_;
  std::vector<float> latency_ms_;  // NaN: no reply
  std::atomic<std::size_t> answered_{0};
  bench::FakeOpenApi api_;  // last: stops before the rest goes
};

struct Minute {
  std::size_t due = 0;
  std::size_t answered = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double rss_mb = 0;
  double anon_mb = 0;  // of it anonymous memory
  double load = 0;
};

struct RunResult {
  std::vector<Minute> minutes;
  double p99_ms = 0;
  double max_ms = 0;
  double rss_end_mb = 0;
};

// `started`, when given, is set once the client runs (or has failed to start).
std::optional<RunResult> run_client(const fs::path& home, long seconds, long minute_s, bool program,
                                    std::atomic<bool>* started = nullptr) {
  struct Started {
    std::atomic<bool>* flag;
    void set() {
      if (flag != nullptr) flag->store(true);
    }
    ~Started() { set(); }
  } started_guard{started};
  const char* label = program ? "program" : "yardstick";
  const std::size_t main_count = static_cast<std::size_t>(kRate * seconds);
  FrameSender sender(kWarm + main_count);
  FakeGateway gateway(std::chrono::seconds(seconds + 600));
  gateway.on_connection([&](FakeGatewayConnection& c) { return sender.serve(c); });
  struct StopSender {
    FrameSender& sender;
    ~StopSender() { sender.stop(); }
  } stop_sender{sender};
  Platform platform(gateway.url(), sender);
  std::optional<test::Child> child;
  if (program) {
    const fs::path root = home / "program";
    bench::prepare_program(root, VELKOR_PROGRAM, root / "xdg", platform.api(), 1, 1);
    child.emplace(root / "velkor", home / "program-output.txt");
  } else {
    bench::start_yardstick(child, gateway.url(), platform.api(), home / "yardstick-output.txt");
  }
  started_guard.set();
  const pid_t pid = child->pid();
  std::printf("%s pid %d\n", label, static_cast<int>(pid));
  if (!gateway.wait_for_connections(1, 60s)) {
    std::printf("%s: the session did not connect\n", label);
    return std::nullopt;
  }
  std::printf("%s: VmRSS %.1f MB once connected\n", label, bench::status_mb(pid, "VmRSS:"));
  while (sender.main_start() == 0) std::this_thread::sleep_for(10ms);
  const Steady::time_point main{Steady::duration(sender.main_start())};
  const long minutes = (seconds + minute_s - 1) / minute_s;
  RunResult result;
  result.minutes.resize(static_cast<std::size_t>(minutes));
  for (long m = 0; m < minutes; ++m) {
    std::this_thread::sleep_until(main +
                                  std::chrono::seconds(std::min(seconds, (m + 1) * minute_s)));
    auto& minute = result.minutes[static_cast<std::size_t>(m)];
    minute.rss_mb = bench::status_mb(pid, "VmRSS:");
    minute.anon_mb = bench::status_mb(pid, "RssAnon:");
    minute.load = load_average();
    std::printf("%s %3lds: VmRSS %.1f MB (anonymous %.1f MB), %zu replies, load %.2f\n", label,
                std::min(seconds, (m + 1) * minute_s), minute.rss_mb, minute.anon_mb,
                platform.answered(), minute.load);
  }
  // Every reply in, or none for 2 s.
  std::size_t last = 0;
  auto last_change = Steady::now();
  while (platform.answered() < sender.total() && Steady::now() - last_change < 2s) {
    std::this_thread::sleep_for(20ms);
    if (platform.answered() != last) {
      last = platform.answered();
      last_change = Steady::now();
    }
  }
  result.rss_end_mb = bench::status_mb(pid, "VmRSS:");
  std::printf("%s: %ld threads at the end\n", label, bench::status_value(pid, "Threads:"));
  child->signal(SIGTERM);
  child->wait(20s);

  const auto latencies = platform.latencies();
  std::vector<double> all;
  for (long m = 0; m < minutes; ++m) {
    auto& minute = result.minutes[static_cast<std::size_t>(m)];
    const std::size_t first = kWarm + static_cast<std::size_t>(kRate * minute_s * m);
    const std::size_t end =
        std::min(sender.total(), kWarm + static_cast<std::size_t>(kRate * minute_s * (m + 1)));
    std::vector<double> values;
    for (std::size_t i = first; i < end; ++i) {
      if (!std::isnan(latencies[i])) values.push_back(latencies[i]);
    }
    minute.due = end - first;
    minute.answered = values.size();
    minute.p99_ms = bench::percentile(values, 0.99);
    minute.max_ms = values.empty() ? 0 : std::ranges::max(values);
    all.insert(all.end(), values.begin(), values.end());
  }
  // The longest stalls (the slowest event of each, stalls at least a second apart), by when
  // their events were due: stalls that come back with a period show here.
  std::vector<std::pair<float, std::size_t>> slowest;
  for (std::size_t i = kWarm; i < sender.total(); ++i) {
    if (!std::isnan(latencies[i])) slowest.emplace_back(latencies[i], i);
  }
  std::ranges::sort(slowest, std::greater<>());
  std::vector<std::size_t> shown;
  std::string list;
  for (const auto& [ms, index] : slowest) {
    if (shown.size() == 10 || ms < 5.0F) break;
    if (std::ranges::any_of(shown, [&](std::size_t other) {
          return (index > other ? index - other : other - index) < static_cast<std::size_t>(kRate);
        })) {
      continue;
    }
    shown.push_back(index);
    list += fmt::format(" {:.1f} ms at {:.3f} s;", ms, static_cast<double>(index - kWarm) / kRate);
  }
  std::printf("%s, longest stalls over 5 ms:%s\n", label, list.empty() ? " none" : list.c_str());
  result.p99_ms = bench::percentile(all, 0.99);
  result.max_ms = all.empty() ? 0 : std::ranges::max(all);
  std::printf("%s: %zu of %zu answered, p99 %.2f ms, worst %.2f ms, VmRSS at the end %.1f MB\n",
              label, all.size(), main_count, result.p99_ms, result.max_ms, result.rss_end_mb);
  return result;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long seconds = argc > 1 ? std::max(10L, std::atol(argv[1])) : 600;
  const long minute_s = seconds >= 360 ? 60 : std::max(10L, seconds / 6);
  std::printf("%ld s at %ld events/s, figures per %ld s; %u CPUs, load average %.2f\n", seconds,
              velkor::kRate, minute_s, std::thread::hardware_concurrency(), velkor::load_average());
  velkor::run_tables();
  velkor::bench::TempFolder home;
  // VELKOR_MINUTES_TOGETHER=1: the yardstick runs at the same time as the program, beside it,
  // rather than after it, so that both see the same machine.
  const char* together = std::getenv("VELKOR_MINUTES_TOGETHER");
  std::optional<velkor::RunResult> program;
  std::optional<velkor::RunResult> yardstick;
  if (together != nullptr && std::string(together) == "1") {
    std::atomic<bool> started{false};
    std::thread program_thread(
        [&] { program = velkor::run_client(home.path(), seconds, minute_s, true, &started); });
    // The program's environment is set before the yardstick's process is started.
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    yardstick = velkor::run_client(home.path(), seconds, minute_s, false);
    program_thread.join();
  } else {
    program = velkor::run_client(home.path(), seconds, minute_s, true);
    if (program) yardstick = velkor::run_client(home.path(), seconds, minute_s, false);
  }
  if (!program || !yardstick) return 1;

  const double bound = std::max(velkor::kFloorMs, yardstick->max_ms);
  std::printf("\n%-6s %9s %12s %12s %10s %10s %12s %8s\n", "until", "answered", "p99 ms",
              "worst ms", "VmRSS MB", "load", "yardstick", "");
  bool within = true;
  for (std::size_t m = 0; m < program->minutes.size(); ++m) {
    const auto& p = program->minutes[m];
    const auto& y = yardstick->minutes[m];
    const bool ok = p.max_ms <= bound && p.answered == p.due;
    within = within && ok;
    std::printf("%4lds %9zu %12.2f %12.2f %10.1f %10.2f %9.2f ms %8s\n",
                std::min(seconds, static_cast<long>(m + 1) * minute_s), p.answered, p.p99_ms,
                p.max_ms, p.rss_mb, p.load, y.max_ms, ok ? "" : "OVER");
  }
  std::printf(
      "program p99 %.2f ms; worst minute %.2f ms against max(%.0f ms, yardstick's worst %.2f ms) "
      "= %.2f ms: %s; VmRSS at the end %.1f MB against %.0f MB: %s; %u CPUs, load average %.2f\n",
      program->p99_ms, program->max_ms, velkor::kFloorMs, yardstick->max_ms, bound,
      within ? "within" : "OVER", program->rss_end_mb, velkor::kRssLimitMb,
      program->rss_end_mb <= velkor::kRssLimitMb ? "within" : "OVER",
      std::thread::hardware_concurrency(), velkor::load_average());
  return 0;
}
