// The soak test, run by hand: bench_soak [seconds] [warm-up seconds] (default 600; the warm-up
// is 720 s for runs of 900 s or more, else the larger of 30 s and a tenth of the run).
//
// 20 bots against one loopback fake gateway at a combined 2,000 events/s (group @-messages,
// each with an event id of its own), through their gateway sessions, the pipeline (duplicate
// filter, message log in a real SQLite file, app-event broadcast), the host's dispatch thread
// and three loaded apps, with the log written as the program writes it (info lines to a daily
// log file, whose clock runs ahead so that a UTC midnight falls in the middle of the run and the
// file rolls over under load). Every 10 s it prints the process's resident memory, open file
// descriptors and threads, the entries of the duplicate filter and of the reply-credential table,
// and the events sent and handled by each app; at the end it lists every WARN and ERROR record
// by message (queue drops show up there) and the log lines the file writer dropped, and checks:
// resident memory grew less than 10% after the warm-up, no descriptor or thread growth after
// it, every event sent reached every app or was dropped at a full queue (the host's warnings
// count those; by design a full queue drops rather than waits), the log went to two daily
// files, both written to, and no session had to reconnect (the fake acknowledges every
// heartbeat).
//
// The duplicate filter remembers every event id for ten minutes (up to eleven, until the next
// sweep), so memory grows with it for that long: at 2,000 events/s that is 1.2 million entries.
// A run that shows memory flat once the filter is full needs a warm-up past that point: runs of
// 900 s or more take 720 s by default (`bench_soak 1200`).
// Exit code 0 when all hold, 1 otherwise.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/blocking_channel.h"
#include "core/async/blocking_pool.h"
#include "core/async/cancellation.h"
#include "core/async/continuing.h"
#include "core/async/watch.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/log_setup.h"
#include "gateway/session.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "host/logs.h"
#include "host_calls/ffi_runtime.h"
#include "host_calls/reply_credentials.h"
#include "host_calls/request_handling.h"
#include "pipeline/duplicate_filter.h"
#include "pipeline/loop.h"
#include "pipeline/pipeline.h"
#include "pipeline/reply_credentials.h"
#include "pipeline/side_tasks.h"
#include "qqapi/client.h"
#include "store/store.h"
#include "testing/apps/test_app_control.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"

namespace velkor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBots = 20;
constexpr int kEventsPerSecond = 2000;
constexpr int kApps = 3;
constexpr auto kTick = 10ms;  // each connection sends its share once per tick

struct ProcessFigures {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

ProcessFigures sample_process() {
  ProcessFigures out;
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") status >> out.rss_kib;
    if (word == "Threads:") status >> out.threads;
  }
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++out.fds;
  return out;
}

// True for a heartbeat frame (op 1).
bool is_heartbeat(const std::string& text) {
  const auto frame = nlohmann::json::parse(text, nullptr, false);
  return frame.is_object() && frame.value("op", -1) == 1;
}

// The fake platform: each connection gets the Hello, READY, then its bot's share of the events
// until `stop` is set. Runs on the fake's thread.
class EventSource {
 public:
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};

  std::atomic<bool> release{false};  // set once the apps caught up: connections may close
  std::atomic<int> connections{0};
  std::atomic<int> sending{0};  // connections between READY and noticing `stop`

  // Waits (at most 5 s) until no connection sends any more: `sent` is final after that.
  void wait_until_quiet() const {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (sending.load() > 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
  }

  asio::awaitable<void> play(test::FakeGatewayConnection& c) {
    const int bot = c.index() % kBots;
    connections.fetch_add(1);
    // Named texts: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
    std::string hello = R"({"op":10,"d":{"heartbeat_interval":30000}})";
    co_await c.send_text(hello);
    const std::string ack = R"({"op":11})";
    // The identify or resume; a heartbeat sent before it is acknowledged too.
    for (;;) {
      auto first = co_await c.next_text(20s);
      if (!first) co_return;
      if (!is_heartbeat(*first)) break;
      std::string reply = ack;
      co_await c.send_text(reply);
    }
    std::string ready =
        nlohmann::json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", {{"session_id", "s"}}}}.dump();
    co_await c.send_text(ready);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    std::int64_t seq = 1;
    // Per tick: this bot's share of the rate, the remainder spread over the first bots.
    const long per_second = kEventsPerSecond / kBots + (bot < kEventsPerSecond % kBots ? 1 : 0);
    const long ticks_per_second = 1s / kTick;
    long due = 0;
    long ticks = 0;
    struct Sending {
      std::atomic<int>& count;
      explicit Sending(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
      ~Sending() { count.fetch_sub(1); }
    };
    std::optional<Sending> sending_now(std::in_place, sending);
    while (!stop.load()) {
      // Once a second: every heartbeat the client sent is acknowledged, as the platform does.
      if (++ticks % ticks_per_second == 0) {
        while (auto text = co_await c.next_text(1ms)) {
          if (is_heartbeat(*text)) {
            std::string reply = ack;
            co_await c.send_text(reply);
          }
        }
      }
      due += per_second;
      while (due >= ticks_per_second) {
        due -= ticks_per_second;
        ++seq;
        const std::string n = std::to_string(c.index()) + "-" + std::to_string(seq);
        std::string frame = nlohmann::json{{"op", 0},
                                           {"s", seq},
                                           {"t", "GROUP_AT_MESSAGE_CREATE"},
                                           {"id", "E" + n},
                                           {"d",
                                            {{"id", "M" + n},
                                             {"group_openid", "G" + std::to_string(bot)},
                                             {"content", "hello " + n},
                                             {"author", {{"member_openid", "U"}}}}}}
                                .dump();
        co_await c.send_text(frame);
        sent.fetch_add(1);
      }
      next += kTick;
      tick.expires_at(next);
      co_await tick.async_wait(asio::use_awaitable);
    }
    sending_now.reset();
    // Held open until the run ends: a close now would cut off frames the client has not read.
    while (!release.load()) {
      while (auto text = co_await c.next_text(1ms)) {
        if (is_heartbeat(*text)) {
          std::string reply = ack;
          co_await c.send_text(reply);
        }
      }
      tick.expires_after(100ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
};

// The wall clock moved by a fixed offset.
class ShiftedClock final : public core::Clock {
 public:
  explicit ShiftedClock(std::int64_t offset_ms) : offset_ms_(offset_ms) {}
  std::int64_t now_ms() const override { return core::Clock::system().now_ms() + offset_ms_; }

 private:
  std::int64_t offset_ms_;
};

class DiscardedLines final : public log::LineSink {
 public:
  bool write_line(std::string_view) override { return true; }
};

// Counts the WARN and ERROR records by target and message, and the events the host dropped at
// a full queue: per app at its event queue, and for every app at the dispatch channel or by
// lagging behind the app-event broadcast.
class WarningCount final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (record.level < log::Level::kWarn) return;
    std::string key = std::string(log::level_name(record.level)) + " " + record.target + " " +
                      record.message;
    constexpr std::string_view kLagged = "事件总线滞后 ";
    std::lock_guard lock(mu_);
    if (record.message == "应用事件队列已满，丢弃该应用的一条事件") {
      for (const auto& field : record.fields) {
        if (field.name == "app") ++app_queue_drops_[field.value.to_string()];
      }
    } else if (record.message == "事件派发通道已满，丢弃事件") {
      ++shared_drops_;
    } else if (record.message.starts_with(kLagged)) {
      shared_drops_ += std::atol(record.message.c_str() + kLagged.size());
      key = std::string(log::level_name(record.level)) + " " + record.target + " " +
            std::string(kLagged) + "<n> 条";
    }
    ++counts_[key];
  }
  std::map<std::string, long> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // Events `app` lost at full queues: its own queue's drops and every shared drop.
  long drops_for(const std::string& app) const {
    std::lock_guard lock(mu_);
    const auto it = app_queue_drops_.find(app);
    return shared_drops_ + (it == app_queue_drops_.end() ? 0 : it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, long> counts_;
  std::map<std::string, long> app_queue_drops_;
  long shared_drops_ = 0;
};

// The daily files in `folder` with their sizes, by name.
std::vector<std::pair<std::string, std::uintmax_t>> log_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.emplace_back(it->path().filename().string(), it->file_size(ec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct App {
  void* handle = nullptr;
  TestAppCountFn count = nullptr;
  long done() const { return count ? count(TEST_APP_EVENTS_DONE) : -1; }
};

int run(int seconds, int warm_up) {
  std::string pattern = (fs::temp_directory_path() / "velkor-soak-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  for (const char* sub : {"data", "apps", "dev", "trust", "db", "logs"}) {
    fs::create_directories(root / sub);
  }
  const auto lifetime = std::chrono::seconds(seconds + 120);
  const core::Clock& clock = core::Clock::system();

  // The log file's clock reaches the next UTC midnight halfway through the run.
  constexpr std::int64_t kDayMs = 86'400'000;
  const std::int64_t now_ms = clock.now_ms();
  const ShiftedClock log_clock((now_ms / kDayMs + 1) * kDayMs - seconds * 500LL - now_ms);
  auto warnings = std::make_shared<WarningCount>();
  auto logging = log::build_logger(
      log::LoggingConfig{.filter = "info", .format = "text", .file = root / "logs" / "velkor.log"},
      {warnings},
      log::LogOutputs{.console = std::make_shared<DiscardedLines>(),
                      .console_colour = false,
                      .clock = &log_clock});
  log::set_logger(logging.logger);

  auto store = store::open_store(root / "db" / "velkor.db", clock);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 1;
  }
  test::FakeQqOpenApi platform(lifetime);
  platform.on_token("tok", "7200");
  auto client =
      qqapi::build_openapi_client(
          qqapi::QqEndpoints{.api_base = platform.base_url(),
                             .sandbox_api_base = platform.base_url() + "/sandbox",
                             .token_url = platform.token_url()},
          clock, qqapi::HttpLimits{5s, 10s}, qqapi::HttpLimits{5s, 10s})
          .client;
  std::vector<std::string> bot_ids;
  for (int i = 0; i < kBots; ++i) {
    bot_ids.push_back("bot" + std::to_string(i));
    client->register_bot_credentials(bot_ids.back(), qqapi::BotCredentials{"secret", false});
  }

  auto credentials = std::make_shared<pipeline::ReplyCredentialTable>();
  core::Broadcast<app::v2::AppEvent> events{pipeline::kAppEventCapacity};
  auto pipe = std::make_shared<pipeline::Pipeline>(
      pipeline::PipelineDeps{*store, client, credentials, events, &clock},
      std::make_shared<pipeline::SideTasks>());

  host::AppHostOptions options;
  options.data_dir = root / "data";
  options.apps_dir = root / "apps";
  options.dev_dir = root / "dev";
  options.trust_dir = root / "trust";
  options.bot_ids = [bot_ids] { return bot_ids; };
  options.store = *store;
  options.log_hub = std::make_shared<host::LogHub>();
  options.audit = std::make_shared<host::AuditRing>();
  auto app_requests_runtime = std::make_shared<host_calls::FfiRuntime>();
  options.app_requests = host_calls::make_app_requests(host_calls::AppRequestOptions{
      .openapi = client,
      .reply_credentials = host_calls::reply_credentials_over(credentials),
      .clock = &clock,
      .runtime = app_requests_runtime,
  });
  auto host = host::AppHost::create(std::move(options));
  std::vector<App> apps(kApps);
  for (int i = 0; i < kApps; ++i) {
    const std::string name = "app" + std::to_string(i);
    const fs::path folder = root / "apps" / name;
    fs::create_directories(folder);
    fs::copy_file(fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_echo.so", folder / "app.so");
    std::ofstream(folder / "manifest.json")
        << R"({"name": ")" << name
        << R"(", "entry": "app.so", "subscribe": ["GROUP_AT_MESSAGE_CREATE"]})";
    if (auto loaded = host::load_app(*host, folder); !loaded) {
      std::fprintf(stderr, "load %s: %s\n", name.c_str(), loaded.error().c_str());
      return 1;
    }
    apps[i].handle = dlopen((folder / "app.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (apps[i].handle)
      apps[i].count = reinterpret_cast<TestAppCountFn>(dlsym(apps[i].handle, "test_app_count"));
  }

  EventSource source;
  test::FakeGateway gateway(lifetime);
  gateway.on_connection([&source](test::FakeGatewayConnection& c) { return source.play(c); });

  // Declared before the io_context, which may still hold coroutines that use them when it is
  // destroyed.
  core::CancellationToken shutdown;
  core::BlockingPool blocking(4);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // As the program runs them: the sessions and the pipeline on a thread of their own, handing
  // events on without waking another thread.
  asio::io_context events_io(1);
  auto events_work = asio::make_work_guard(events_io);
  const auto event_path = core::continuing(events_io.get_executor());
  auto [tx, rx] =
      core::make_channel<gateway::GatewayEvent>(event_path, gateway::kGatewayEventCapacity);
  std::vector<core::WatchObserver<gateway::SessionStatus>> statuses;
  for (const auto& bot : bot_ids) {
    auto [status_tx, status_rx] = core::make_watch(gateway::SessionStatus::starting());
    statuses.push_back(std::move(status_rx));
    gateway::SessionConfig config{
        .bot_id = bot,
        .app_secret = "secret",
        .backoff = {50ms},
        .token_store = client->token_store(),
        .url_fetcher = [url = gateway.url()]() -> std::expected<std::string, std::string> {
          return url;
        },
        .intents = 1u << 25,
    };
    gateway::SessionContext ctx{std::move(config), std::move(status_tx), tx, &blocking, {}, {}};
    asio::co_spawn(asio::make_strand(event_path),
                   gateway::run_gateway_session(std::move(ctx), shutdown), asio::detached);
  }
  asio::co_spawn(event_path,
                 pipeline::run_pipeline_loop(pipe, std::move(rx), shutdown, blocking),
                 asio::detached);
  auto [dispatch_tx, dispatch_rx] =
      core::make_blocking_channel<host::AppEventMessage>(host::kDispatchChannelCapacity);
  asio::co_spawn(io,
                 host::route_events_to_dispatch(events.subscribe(), std::move(dispatch_tx),
                                                shutdown),
                 asio::detached);
  auto dispatch_thread = host::start_dispatch_thread(std::move(dispatch_rx), host, shutdown);
  if (!dispatch_thread) {
    std::fprintf(stderr, "dispatch thread: %s\n", dispatch_thread.error().c_str());
    return 1;
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run(); });
  runners.emplace_back([&events_io] { events_io.run(); });

  const auto started = std::chrono::steady_clock::now();
  ProcessFigures after_warm_up{};
  ProcessFigures peak{};
  std::printf("warm-up %d s%s\n", warm_up,
              warm_up < 660 ? " (the duplicate filter fills until 11 minutes: memory grows until then)"
                            : "");
  std::printf("%6s %10s %5s %7s %8s %8s %10s %10s %10s %10s\n", "t(s)", "rss(KiB)", "fds",
              "threads", "seen", "creds", "sent", "app0", "app1", "app2");
  for (int t = 10; t <= seconds; t += 10) {
    std::this_thread::sleep_until(started + std::chrono::seconds(t));
    const auto figures = sample_process();
    std::printf("%6d %10ld %5ld %7ld %8zu %8zu %10ld %10ld %10ld %10ld\n", t, figures.rss_kib,
                figures.fds, figures.threads, pipe->seen_events().size(), credentials->size(),
                source.sent.load(), apps[0].done(), apps[1].done(), apps[2].done());
    std::fflush(stdout);
    if (t >= warm_up && after_warm_up.rss_kib == 0) after_warm_up = figures;
    if (t > warm_up) {
      peak.rss_kib = std::max(peak.rss_kib, figures.rss_kib);
      peak.fds = std::max(peak.fds, figures.fds);
      peak.threads = std::max(peak.threads, figures.threads);
    }
  }
  source.stop = true;
  source.wait_until_quiet();
  const long sent = source.sent.load();
  // Bounded wait for the apps to catch up with the last events (those not dropped).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  auto all_done = [&] {
    for (int i = 0; i < kApps; ++i) {
      if (apps[i].done() + warnings->drops_for("app" + std::to_string(i)) < sent) return false;
    }
    return true;
  };
  while (!all_done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started;
  std::vector<long> handled;  // read before the libraries are unloaded
  for (const auto& app : apps) handled.push_back(app.done());

  const int connections = source.connections.load();
  source.release = true;
  shutdown.cancel();
  dispatch_thread->join();
  work.reset();
  events_work.reset();
  io.stop();
  events_io.stop();
  for (auto& r : runners) r.join();
  pipe->wait_for_side_tasks();
  for (int i = 0; i < kApps; ++i) (void)host::unload_app(*host, "app" + std::to_string(i));
  app_requests_runtime->shutdown();
  for (auto& app : apps)
    if (app.handle) dlclose(app.handle);
  log::set_logger(nullptr);
  std::uint64_t lines_dropped = 0;
  for (const auto& guard : logging.guards) lines_dropped += guard.writer()->dropped();
  logging.guards.clear();  // writes what is queued

  bool ok = true;
  auto check = [&](bool held, const std::string& what) {
    std::printf("%s %s\n", held ? "ok  " : "FAIL", what.c_str());
    ok = ok && held;
  };
  std::printf("events sent: %ld in %d s (%.0f/s); run with the drain: %.0f s\n", sent, seconds,
              static_cast<double>(sent) / seconds, ran.count());
  if (after_warm_up.rss_kib > 0 && peak.rss_kib > 0) {
    const double growth = 100.0 * (peak.rss_kib - after_warm_up.rss_kib) / after_warm_up.rss_kib;
    char text[160];
    std::snprintf(text, sizeof text, "resident memory after warm-up %ld KiB, peak %ld KiB (%+.1f%%)",
                  after_warm_up.rss_kib, peak.rss_kib, growth);
    check(growth < 10.0, text);
    check(peak.fds <= after_warm_up.fds, "descriptors " + std::to_string(after_warm_up.fds) +
                                             " after warm-up, at most " +
                                             std::to_string(peak.fds) + " later");
    check(peak.threads <= after_warm_up.threads,
          "threads " + std::to_string(after_warm_up.threads) + " after warm-up, at most " +
              std::to_string(peak.threads) + " later");
  } else {
    check(false, "the run was shorter than the warm-up: no memory figures");
  }
  check(connections == kBots,
        std::to_string(connections) + " gateway connections for " +
            std::to_string(kBots) + " bots (no reconnect)");
  // Queues drop by design once full (no hand-over waits); any other loss is a fault.
  long dropped_at_limits = 0;
  for (int i = 0; i < kApps; ++i) {
    const std::string name = "app" + std::to_string(i);
    const long drops = warnings->drops_for(name);
    dropped_at_limits += drops;
    check(handled[i] + drops == sent,
          name + " handled " + std::to_string(handled[i]) + " of " + std::to_string(sent) +
              " events, " + std::to_string(drops) + " dropped at full queues, " +
              std::to_string(sent - handled[i] - drops) + " lost otherwise");
  }
  if (dropped_at_limits > 0) {
    std::printf("note the apps fell behind: %ld events dropped at full queues (%.2f%%)\n",
                dropped_at_limits, 100.0 * dropped_at_limits / (static_cast<double>(sent) * kApps));
  }
  for (const auto& [what, count] : warnings->counts()) {
    std::printf("     %ld x %s\n", count, what.c_str());
  }
  std::printf("     log lines dropped by the file writer: %llu\n",
              static_cast<unsigned long long>(lines_dropped));
  const auto files = log_files(root / "logs");
  std::string listed;
  for (const auto& [name, size] : files) {
    listed += " " + name + " (" + std::to_string(size) + " bytes)";
  }
  check(files.size() == 2 && files[0].second > 0 && files[1].second > 0,
        "log files:" + listed);
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  // Past the duplicate filter's fill (up to 11 minutes) when the run is long enough.
  const int warm_up = argc > 2            ? std::atoi(argv[2])
                      : seconds >= 900    ? 720
                                          : std::max(30, seconds / 10);
  if (seconds < 10 || warm_up < 10 || warm_up >= seconds) {
    std::fprintf(stderr, "usage: bench_soak [seconds >= 10] [warm-up seconds, 10 to seconds - 1]\n");
    return 2;
  }
  return velkor::run(seconds, warm_up);
}
