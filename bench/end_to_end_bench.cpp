// The real program end to end, run by hand: bench_end_to_end [seconds per steady rate, 10].
//
// The executable is copied into a temporary folder and run headless against the loopback fake
// QQ platform (gateway and OpenAPI), with the sample echo app in developer mode. Two runs:
//
// - idle: 2 bots and 3 echo apps; once both sessions are up and the program has been idle for
//   5 s, its resident memory (VmRSS) and thread count;
// - load: 1 bot and 1 echo app; group @-messages at 200/s and at 1000/s, then a burst of 20,000
//   sent back to back. Each message is answered by the app with a passive reply POSTed to the
//   fake OpenAPI. Per phase: the replies per second, the latency from sending a frame to its
//   reply arriving (p50, p99, p99.9, max), and the program's own CPU time (user + system, from
//   /proc/<pid>/stat) per event, and per thread name its CPU time and its sleeps (voluntary
//   context switches: each is a wait that another thread's wake-up ends) per event. A phase
//   ends when every reply is in or none came for 1 s.
//
// Events slower than 3 ms are counted, and with them the ones the fakes account for: a reply
// that came on a new connection (the fake OpenAPI keeps a connection for as long as it is used;
// the program's client opens a new one after an idle second or when it needs a second), and a
// frame sent within 5 ms after the fake gateway's pacing fell 1 ms or more behind (frames then go
// out back to back).
//
// Then the yardstick (bench_yardstick, built beside this) takes the same load from fakes of the
// same kind: one JSON parse and one POST per event on one thread, nothing else. Its figures are
// printed like the program's and, at the end, side by side with them: the machine's share of
// the latency and CPU time is what the yardstick shows. VELKOR_E2E_ONLY=load skips the idle
// run, =program or =yardstick runs that load alone. Run the whole bench under `taskset` to pin
// the program, the yardstick and the fakes alike; VELKOR_E2E_FAKE_CPUS (say "6,7" or "6-7") puts
// the fakes and the bench's own measuring thread on those CPUs instead, so that they take none
// of the clients' CPUs (the clients keep the CPUs the bench was started with).
//
// The fakes run in this process, so the program's CPU figures include nothing of theirs.
// VELKOR_E2E_PROGRAM names another executable to run instead of the one built with this.
// VELKOR_E2E_TRACE names a file to write every answered event to, one line each: phase, index,
// when its frame was due, sent and answered (CLOCK_MONOTONIC nanoseconds, as `perf record -k
// mono` stamps samples), the latency in ms and whether the reply came on a new connection.
//
// The fake gateway paces frames by a timer; frames that fell due while its thread waited for a
// CPU go out together in one write (their sent time is that write's), so a late pacer delays a
// run of frames once instead of each of them in turn.
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "bench/temp_folder.h"
#include "console/src/testing/child_process_test_support.h"
#include "testing/fake_gateway.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using test::FakeGateway;
using test::FakeGatewayConnection;

// The CPUs named by VELKOR_E2E_FAKE_CPUS: numbers and ranges separated by commas ("6,7",
// "4-7"). Nothing when it is unset; exits on a list it cannot read.
std::optional<cpu_set_t> fake_cpus() {
  const char* text = std::getenv("VELKOR_E2E_FAKE_CPUS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = -1;
    int last = -1;
    char dash = 0;
    std::istringstream range(item);
    range >> first;
    if (range >> dash) range >> last;
    if (last < 0) last = first;
    if (first < 0 || last < first || last >= CPU_SETSIZE || (dash != 0 && dash != '-')) {
      std::fprintf(stderr, "VELKOR_E2E_FAKE_CPUS: cannot read \"%s\"\n", text);
      std::exit(2);
    }
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// While it lives, the calling thread runs on the given CPUs, and so do the threads it starts
// (they inherit them); the thread's own CPUs come back when it goes.
class RunOnCpus {
 public:
  explicit RunOnCpus(const cpu_set_t& cpus) {
    CPU_ZERO(&saved_);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_) != 0 ||
        ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus) != 0) {
      std::perror("VELKOR_E2E_FAKE_CPUS");
      std::exit(2);
    }
  }
  ~RunOnCpus() { ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_); }
  RunOnCpus(const RunOnCpus&) = delete;
  RunOnCpus& operator=(const RunOnCpus&) = delete;

 private:
  cpu_set_t saved_;
};

// CPU time of process `pid` (user + system) in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a thread has used so far: CPU time (user + system, in clock ticks) and the number of
// times it went to sleep (voluntary context switches: a wait on a lock, a futex, a poll).
struct ThreadUse {
  long long ticks = 0;
  long long sleeps = 0;
};

// The use of each thread of process `pid`, summed by thread name.
std::map<std::string, ThreadUse> thread_use(pid_t pid) {
  std::map<std::string, ThreadUse> use;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    ThreadUse used;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) used.ticks += std::stoll(field);
    }
    std::ifstream status(task.path() / "status");
    std::string word;
    while (status >> word) {
      if (word == "voluntary_ctxt_switches:") status >> used.sleeps;
    }
    auto& sum = use[text.substr(open + 1, close - open - 1)];
    sum.ticks += used.ticks;
    sum.sleeps += used.sleeps;
  }
  return use;
}

// What the gateway's first connection is asked to send: `count` messages from `first` on, at
// `rate` per second (0: back to back). A new plan is noticed within a millisecond.
struct Plan {
  std::size_t first = 0;
  std::size_t count = 0;
  long rate = 0;
};

class FrameSender {
 public:
  explicit FrameSender(std::size_t total) : sent_at_(total), due_at_(total), frames_(total) {
    for (std::size_t i = 0; i < total; ++i) frames_[i] = bench::group_message(i);
  }

  void start(Plan plan) {
    {
      std::lock_guard lock(mu_);
      plan_ = plan;
    }
    done_.store(false);
    seq_.fetch_add(1);
  }
  bool done() const { return done_.load(); }
  // Ends serve() within a millisecond, so that the gateway can stop once the program is gone.
  void stop() { stopped_.store(true); }
  std::int64_t sent_at(std::size_t i) const { return sent_at_[i].load(); }
  // When frame `i` was due by the plan's pace (its send time when sent back to back).
  std::int64_t due_at(std::size_t i) const { return due_at_[i].load(); }

  boost::asio::awaitable<void> serve(FakeGatewayConnection& c) {
    if (!co_await bench::open_session(c, 45000)) co_return;
    const bool sends = c.index() == 0;
    int seen = 0;
    boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
    while (!stopped_.load()) {
      if (!sends || seq_.load() == seen) {
        // Heartbeats, if any, are read and left unanswered; the period outlasts the run.
        co_await c.next_text(1ms);
        continue;
      }
      seen = seq_.load();
      Plan plan;
      {
        std::lock_guard lock(mu_);
        plan = plan_;
      }
      const auto start = Steady::now();
      auto due = [&](std::size_t i) {
        return start +
               std::chrono::nanoseconds(1'000'000'000LL * static_cast<long long>(i) / plan.rate);
      };
      std::vector<std::string> batch;
      for (std::size_t i = 0; i < plan.count;) {
        const std::size_t index = plan.first + i;
        if (plan.rate == 0) {
          const auto now = Steady::now().time_since_epoch().count();
          due_at_[index].store(now);
          sent_at_[index].store(now);
          std::string frame = frames_[index];
          co_await c.send_text(std::move(frame));
          ++i;
          continue;
        }
        pace.expires_at(due(i));
        co_await pace.async_wait(boost::asio::use_awaitable);
        // Every frame that fell due while this thread waited for its turn goes out in the same
        // write, so a late wake-up delays them once rather than one after another.
        const auto now = Steady::now();
        batch.clear();
        for (; i < plan.count && (batch.empty() || due(i) <= now); ++i) {
          due_at_[plan.first + i].store(due(i).time_since_epoch().count());
          sent_at_[plan.first + i].store(now.time_since_epoch().count());
          batch.push_back(frames_[plan.first + i]);
        }
        co_await c.send_texts(std::move(batch));
      }
      done_.store(true);
    }
  }

 private:
  std::vector<std::atomic<std::int64_t>> sent_at_;
  std::vector<std::atomic<std::int64_t>> due_at_;
  std::vector<std::string> frames_;
  std::mutex mu_;
  Plan plan_;
  std::atomic<int> seq_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stopped_{false};
};

// The OpenAPI and token endpoints the program calls, noting when each reply POST arrived.
class Platform {
 public:
  explicit Platform(const std::string& gateway_url)
      : api_(gateway_url, [this](const httplib::Request& req) {
          const auto now = Steady::now().time_since_epoch().count();
          {
            std::lock_guard lock(mu_);
            // A port seen before is a kept-alive connection (ports are not reused within one
            // run's few thousand connections).
            const bool fresh = ports_.insert(req.remote_port).second;
            replies_.push_back({now, req.body, fresh});
          }
          count_.fetch_add(1);
        }) {}

  const bench::FakeOpenApi& api() const { return api_; }
  std::size_t count() const { return count_.load(); }
  struct Reply {
    std::int64_t arrived = 0;  // steady-clock nanoseconds
    std::string body;
    bool new_connection = false;  // the first request on its connection
  };
  // The replies received so far; forgets them.
  std::vector<Reply> take_replies() {
    std::lock_guard lock(mu_);
    count_.store(0);
    return std::exchange(replies_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::set<int> ports_;
  std::atomic<std::size_t> count_{0};
  bench::FakeOpenApi api_;  // last: stops before the rest goes
};

// The program in a folder of its own with `bots` bots and `apps` copies of the echo app.
struct Program {
  Program(const fs::path& home, Platform& platform, int bots, int apps) : root(home / "root") {
    const char* program = std::getenv("VELKOR_E2E_PROGRAM");
    bench::prepare_program(root, program != nullptr ? program : VELKOR_PROGRAM, home / "xdg",
                           platform.api(), bots, apps);
  }

  fs::path root;
};

int run_idle(const fs::path& home) {
  FakeGateway gateway(600s);
  gateway.on_connection([](FakeGatewayConnection& c) -> boost::asio::awaitable<void> {
    std::string hello = json{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}.dump();
    co_await c.send_text(hello);
    if (!co_await c.next_text(30s)) co_return;
    std::string ready =
        json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", {{"session_id", "S"}}}}.dump();
    co_await c.send_text(ready);
    while (co_await c.next_text(120s)) {
    }
  });
  Platform platform(gateway.url());
  Program program(home / "idle", platform, 2, 3);
  velkor::test::Child child(program.root / "velkor", home / "idle-output.txt");
  if (!gateway.wait_for_connections(2, 60s)) {
    std::printf("idle: the sessions did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);
  std::printf("idle, 2 bots and 3 apps: VmRSS %.1f MB, %ld threads\n",
              bench::status_mb(child.pid(), "VmRSS:"),
              bench::status_value(child.pid(), "Threads:"));
  child.signal(SIGTERM);
  child.wait(20s);
  return 0;
}

struct PhaseResult {
  std::size_t sent = 0;
  std::size_t answered = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double p999_ms = 0;
  double max_ms = 0;
  // Events answered in more than kSlowMs, and of them those the fakes account for (see the top).
  std::size_t slow = 0;
  std::size_t slow_new_connection = 0;
  std::size_t slow_after_late_send = 0;
  double cpu_ms_per_event = 0;
  // Per thread name: CPU time per event in microseconds and sleeps per event, by CPU time,
  // largest first.
  struct PerThread {
    std::string name;
    double us = 0;
    double sleeps = 0;
  };
  std::vector<PerThread> threads;
};

constexpr double kSlowMs = 3.0;
constexpr std::int64_t kLateSendNs = 1'000'000;       // the pace fell this far behind
constexpr std::int64_t kAfterLateSendNs = 5'000'000;  // frames this soon after one count

// `trace`, when not null, gets one line per answered event (see the top).
PhaseResult run_phase(FrameSender& sender, Platform& platform, pid_t pid, Plan plan,
                      const char* phase_name, std::FILE* trace) {
  platform.take_replies();
  const std::size_t before = 0;
  const double cpu_before = cpu_seconds(pid);
  const auto threads_before = thread_use(pid);
  sender.start(plan);
  // Every reply in, or none for 2 s after the last frame went out.
  std::size_t last_count = before;
  auto last_change = Steady::now();
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = platform.count();
    if (now != last_count) {
      last_count = now;
      last_change = Steady::now();
    }
    if (sender.done() && now - before >= plan.count) break;
    if (sender.done() && Steady::now() - last_change > 1s) break;
  }
  const double cpu_after = cpu_seconds(pid);
  const auto threads_after = thread_use(pid);

  PhaseResult result;
  result.sent = plan.count;
  // The last frame, up to each one, whose send fell kLateSendNs or more behind its pace.
  std::vector<std::int64_t> last_late(plan.count, INT64_MIN);
  for (std::size_t i = 0; i < plan.count; ++i) {
    const std::size_t index = plan.first + i;
    const std::int64_t sent = sender.sent_at(index);
    const bool late = sent - sender.due_at(index) >= kLateSendNs;
    last_late[i] = late ? sent : (i > 0 ? last_late[i - 1] : INT64_MIN);
  }
  std::vector<double> latencies;
  std::int64_t first_sent = INT64_MAX;
  std::int64_t last_reply = 0;
  for (const auto& reply : platform.take_replies()) {
    const json body = json::parse(reply.body, nullptr, false);
    const std::string msg_id = body.is_object() ? body.value("msg_id", "") : "";
    if (msg_id.size() < 2) continue;
    const std::size_t index = std::stoul(msg_id.substr(1));
    if (index < plan.first || index >= plan.first + plan.count) continue;
    const std::int64_t sent = sender.sent_at(index);
    const double latency_ms = static_cast<double>(reply.arrived - sent) / 1e6;
    latencies.push_back(latency_ms);
    first_sent = std::min(first_sent, sender.sent_at(plan.first));
    last_reply = std::max(last_reply, reply.arrived);
    if (latency_ms > kSlowMs) {
      ++result.slow;
      if (reply.new_connection) {
        ++result.slow_new_connection;
      } else if (const std::int64_t late = last_late[index - plan.first];
                 plan.rate > 0 && late != INT64_MIN && sent - late <= kAfterLateSendNs) {
        ++result.slow_after_late_send;
      }
    }
    if (trace != nullptr) {
      std::fprintf(trace, "%s,%zu,%lld,%lld,%lld,%.3f,%d\n", phase_name, index,
                   static_cast<long long>(sender.due_at(index)), static_cast<long long>(sent),
                   static_cast<long long>(reply.arrived), latency_ms, reply.new_connection ? 1 : 0);
    }
  }
  result.answered = latencies.size();
  result.seconds = result.answered == 0 ? 0 : static_cast<double>(last_reply - first_sent) / 1e9;
  result.p50_ms = bench::percentile(latencies, 0.50);
  result.p99_ms = bench::percentile(latencies, 0.99);
  result.p999_ms = bench::percentile(latencies, 0.999);
  result.max_ms = latencies.empty() ? 0 : std::ranges::max(latencies);
  result.cpu_ms_per_event = (cpu_after - cpu_before) * 1000.0 / static_cast<double>(plan.count);
  const double us_per_tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto events = static_cast<double>(plan.count);
  for (const auto& [name, after] : threads_after) {
    ThreadUse before;
    if (auto it = threads_before.find(name); it != threads_before.end()) before = it->second;
    const long long ticks = after.ticks - before.ticks;
    const long long sleeps = after.sleeps - before.sleeps;
    if (ticks <= 0 && sleeps <= 0) continue;
    result.threads.push_back({name, static_cast<double>(ticks) * us_per_tick / events,
                              static_cast<double>(sleeps) / events});
  }
  std::ranges::sort(result.threads, std::greater<>(), &PhaseResult::PerThread::us);
  return result;
}

void print_phase(const char* name, const PhaseResult& r) {
  std::printf(
      "%-22s sent %6zu  answered %6zu  replies/s %8.0f  p50 %7.2f ms  p99 %7.2f ms  "
      "CPU/event %.3f ms\n",
      name, r.sent, r.answered, r.seconds > 0 ? r.answered / r.seconds : 0.0, r.p50_ms, r.p99_ms,
      r.cpu_ms_per_event);
  std::printf(
      "%24s p99.9 %.2f ms  max %.2f ms  over %.0f ms: %zu (%.2f%%), of them on a new "
      "connection %zu, after a late send %zu\n",
      "", r.p999_ms, r.max_ms, kSlowMs, r.slow,
      r.answered > 0 ? 100.0 * static_cast<double>(r.slow) / static_cast<double>(r.answered) : 0.0,
      r.slow_new_connection, r.slow_after_late_send);
  std::string threads;
  for (const auto& t : r.threads) {
    threads += fmt::format("  {} {:.0f} µs {:.2f}", t.name, t.us, t.sleeps);
  }
  if (!threads.empty()) {
    std::printf("%24s by thread, CPU and sleeps per event:%s\n", "", threads.c_str());
  }
}

// What answers the events of a load run: the program with the echo app, or the yardstick
// (bench_yardstick: one JSON parse and one POST per event, nothing else).
enum class Client { program, yardstick };

struct LoadResults {
  std::vector<std::pair<std::string, PhaseResult>> phases;
};

int run_load(const fs::path& home, long seconds, Client client, LoadResults& results) {
  const std::size_t warm = 400;
  const auto slow = static_cast<std::size_t>(200 * seconds);
  const auto fast = static_cast<std::size_t>(1000 * seconds);
  const std::size_t burst = 20'000;
  const std::optional<cpu_set_t> cpus = fake_cpus();
  std::optional<RunOnCpus> on_fake_cpus;
  if (cpus) on_fake_cpus.emplace(*cpus);
  FrameSender sender(warm + slow + fast + burst);
  FakeGateway gateway(3600s);
  gateway.on_connection([&](FakeGatewayConnection& c) { return sender.serve(c); });
  // Left before the gateway, whose end waits for the connections' tasks.
  struct StopSender {
    FrameSender& sender;
    ~StopSender() { sender.stop(); }
  } stop_sender{sender};
  Platform platform(gateway.url());
  // The client starts on the bench's own CPUs; this thread measures on the fakes' once it runs.
  on_fake_cpus.reset();
  const bool program = client == Client::program;
  const char* label = program ? "program" : "yardstick";
  std::optional<Program> folder;
  std::optional<velkor::test::Child> child;
  if (program) {
    folder.emplace(home / "load", platform, 1, 1);
    child.emplace(folder->root / "velkor", home / "load-output.txt");
  } else {
    bench::start_yardstick(child, gateway.url(), platform.api(), home / "yardstick-output.txt");
  }
  if (cpus) on_fake_cpus.emplace(*cpus);
  if (!gateway.wait_for_connections(1, 60s) ||
      !velkor::test::eventually([&] { return gateway.wait_for_texts(1, 0ms); }, 60s)) {
    std::printf("%s: the session did not connect\n", label);
    return 1;
  }
  // The app is loaded before the session starts; READY has been sent once Identify came.
  std::this_thread::sleep_for(1s);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, &std::fclose);
  if (const char* path = std::getenv("VELKOR_E2E_TRACE")) {
    const std::string file = program ? std::string(path) : std::string(path) + ".yardstick";
    trace.reset(std::fopen(file.c_str(), "w"));
    if (!trace) std::perror(file.c_str());
  }
  if (trace)
    std::fprintf(trace.get(), "phase,index,due_ns,sent_ns,answered_ns,ms,new_connection\n");
  std::printf("%s pid %d\n", label, static_cast<int>(child->pid()));
  std::size_t next = 0;
  auto phase = [&](const char* name, std::size_t count, long rate) {
    Plan plan{next, count, rate};
    next += count;
    return run_phase(sender, platform, child->pid(), plan, name, trace.get());
  };
  const auto warmed = phase("warm", warm, 200);
  if (warmed.answered == 0) {
    std::printf("%s: no replies; see the output in %s\n", label, home.c_str());
    return 1;
  }
  auto report = [&](const char* name, PhaseResult r) {
    print_phase(program ? name : fmt::format("yardstick {}", name).c_str(), r);
    results.phases.emplace_back(name, std::move(r));
  };
  report("warm-up 200/s", warmed);
  report("steady 200/s", phase("200", slow, 200));
  report("steady 1000/s", phase("1000", fast, 1000));
  report("burst 20000", phase("burst", burst, 0));
  std::printf("%s: VmRSS %.1f MB, %ld threads after the load\n", label,
              bench::status_mb(child->pid(), "VmRSS:"),
              bench::status_value(child->pid(), "Threads:"));
  child->signal(SIGTERM);
  child->wait(20s);
  return 0;
}

// The program's and the yardstick's figures per phase, one line each, for reading side by side.
void print_side_by_side(const LoadResults& program, const LoadResults& yardstick) {
  std::printf("\nside by side (program / yardstick):\n");
  for (std::size_t i = 0; i < program.phases.size() && i < yardstick.phases.size(); ++i) {
    const auto& [name, p] = program.phases[i];
    const auto& y = yardstick.phases[i].second;
    std::printf(
        "%-16s p50 %.2f / %.2f ms  p99 %.2f / %.2f ms  p99.9 %.2f / %.2f ms  "
        "max %.2f / %.2f ms  CPU/event %.3f / %.3f ms\n",
        name.c_str(), p.p50_ms, y.p50_ms, p.p99_ms, y.p99_ms, p.p999_ms, y.p999_ms, p.max_ms,
        y.max_ms, p.cpu_ms_per_event, y.cpu_ms_per_event);
  }
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long seconds = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10;
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) {
    std::printf("load average %.2f %.2f %.2f, %u CPUs\n", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  }
  velkor::bench::TempFolder home;
  // VELKOR_E2E_ONLY=load skips the idle run; =program or =yardstick runs only that load.
  const std::string only = std::getenv("VELKOR_E2E_ONLY") ? std::getenv("VELKOR_E2E_ONLY") : "";
  if (only.empty()) {
    if (const int failed = velkor::run_idle(home.path())) return failed;
  }
  velkor::LoadResults program;
  velkor::LoadResults yardstick;
  if (only != "yardstick") {
    if (const int failed =
            velkor::run_load(home.path(), seconds, velkor::Client::program, program)) {
      return failed;
    }
  }
  if (only != "program") {
    if (const int failed =
            velkor::run_load(home.path(), seconds, velkor::Client::yardstick, yardstick)) {
      return failed;
    }
  }
  velkor::print_side_by_side(program, yardstick);
  return 0;
}
