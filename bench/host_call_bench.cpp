// App requests through host_call.
//
// BM_HostCallKvGet: the round trip of a key-value read (decode, hand-over to the request
// runtime, the store, encode, release) from 1, 8 and 32 app threads at once; no network.
// BM_EventToReply: an event from the fake gateway through the session, the pipeline, the
// dispatch thread and the reply app to its passive reply arriving at the fake OpenAPI, one
// at a time; reported as p50/p99 in milliseconds (latency includes the loopback platform's
// own HTTP handling and a polling step of about 50 µs).
// BM_ReplyPost: the platform round trip alone: the passive group reply the echo app sends, posted
// through send_message_call on a warm connection to the fake OpenAPI, one after another;
// reported as wall time and as the calling thread's own CPU time per call (cpu_us).
// BM_HostCallSend: the same reply sent by an app through host_call (decode, checks, the reply
// credential, the platform round trip, the outbound message-log row, encode), one after
// another from one app thread; reported like BM_ReplyPost, so that the difference of the two
// cpu_us figures is the app thread's own work per reply outside the platform round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "host/app_host.h"
#include "host/app_host_internal.h"
#include "host_calls/request_handling.h"
#include "pipeline/reply_credentials.h"
#include "proto/codec.h"
#include "qqapi/client.h"
#include "qqapi/send.h"
#include "store/store.h"
#include "testing/event_reply_test_support.h"
#include "testing/fake_qq_openapi.h"

namespace velkor::host {
namespace {

namespace fs = std::filesystem;
namespace v2 = ::velkor::app::v2;

// A host over a temporary folder and one app context declaring "kv", kept for the process.
struct KvFixture {
  KvFixture() {
    std::string pattern = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = pattern;
    auto opened = store::open_store(root / "velkor.db");
    if (!opened) std::abort();
    AppHostOptions options;
    options.data_dir = root;
    options.store = *opened;
    options.log_hub = std::make_shared<LogHub>();
    options.audit = std::make_shared<AuditRing>();
    options.app_requests = host_calls::make_app_requests({});
    host = AppHost::create(std::move(options));
    api = AppHostInternals::open_app_context(*host, "bench", {"kv"});
    v2::FfiRequest set;
    set.mutable_kv_set()->set_key("k");
    set.mutable_kv_set()->set_value(std::string(256, 'v'));
    round_trip(*proto::encode(set));
    v2::FfiRequest get;
    get.mutable_kv_get()->set_key("k");
    request = *proto::encode(get);
  }
  ~KvFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void round_trip(const std::vector<std::uint8_t>& bytes) const {
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    if (api.host_call(api.ctx, bytes.data(), bytes.size(), &out, &out_len) != 0) std::abort();
    benchmark::DoNotOptimize(out);
    api.free(api.ctx, out, out_len);
  }

  fs::path root;
  std::shared_ptr<AppHost> host;
  HostApi api{};
  std::vector<std::uint8_t> request;
};

KvFixture& kv_fixture() {
  static KvFixture fixture;
  return fixture;
}

void BM_HostCallKvGet(benchmark::State& state) {
  const KvFixture& f = kv_fixture();
  for (auto _ : state) f.round_trip(f.request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostCallKvGet)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_EventToReply(benchmark::State& state) {
  test::EventReplyHarness h(fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_reply.so",
                            std::chrono::seconds(600));
  const std::string path = "/v2/groups/G1/messages";
  h.platform().on("POST", path,
                  velkor::test::ScriptedReply::json(200, {{"id", "R"}, {"timestamp", 1}}));
  h.start();
  std::vector<double> latencies_ms;
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const std::string n = std::to_string(sent++);
    h.deliver_group_at_message("E" + n, "M" + n, "G1", "hi");
    while (h.platform().count("POST", path) < sent) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
        state.SkipWithError("no reply within 30 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    latencies_ms.push_back(took.count() * 1000);
  }
  std::ranges::sort(latencies_ms);
  auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  if (!latencies_ms.empty()) {
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }
}
BENCHMARK(BM_EventToReply)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The loopback platform the reply benchmarks post to: bot "B1" with its token, and group "G1"
// whose message endpoint answers at once.
struct ReplyPlatform {
  velkor::test::FakeQqOpenApi fake{std::chrono::seconds(600)};
  qqapi::OpenApiClients api =
      qqapi::build_openapi_client(qqapi::QqEndpoints{.api_base = fake.base_url(),
                                                     .sandbox_api_base = fake.base_url(),
                                                     .token_url = fake.token_url()});
  ReplyPlatform() {
    fake.on_token("tok1");
    fake.on("POST", "/v2/groups/G1/messages",
            velkor::test::ScriptedReply::json(200, {{"id", "R"}, {"timestamp", 1}}));
    api.client->register_bot_credentials("B1", qqapi::BotCredentials{"s3cret", false});
  }
};

void BM_ReplyPost(benchmark::State& state) {
  ReplyPlatform platform;
  auto& api = platform.api;
  qqapi::SendMessageRequest request;
  request.bot_id = "B1";
  request.target = qqapi::GroupTarget{"G1"};
  request.body = qqapi::TextBody{"echo: hi"};
  request.msg_id = "M1";
  const qqapi::SendTarget target{qqapi::MessageScene::kGroup, "G1"};
  auto post = [&](std::int64_t seq) {
    auto sent = qqapi::send_message_call(*api.client, "B1", target, request, seq);
    if (!sent) state.SkipWithError(qqapi::fmt_api_error(sent.error()).c_str());
    return sent.has_value();
  };
  // The token, and a connection to keep.
  if (!post(1)) return;
  std::int64_t seq = 1;
  const auto cpu_before = thread_cpu_time();
  for (auto _ : state) {
    if (!post(++seq % 100 + 1)) return;
  }
  const auto cpu = thread_cpu_time() - cpu_before;
  state.counters["cpu_us"] = std::chrono::duration<double, std::micro>(cpu).count() /
                             static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HostCallSend(benchmark::State& state) {
  ReplyPlatform platform;
  auto& api = platform.api;
  auto credentials = std::make_shared<pipeline::ReplyCredentialTable>();
  // One credential good for every call of the run.
  credentials->put("B1", "M1",
                   pipeline::ReplyCredential{.expires_at = std::numeric_limits<std::int64_t>::max(),
                                             .next_seq = 1,
                                             .uses = std::numeric_limits<std::int32_t>::max()});
  std::string pattern = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root = pattern;
  {
    auto opened = store::open_store(root / "velkor.db");
    if (!opened) {
      state.SkipWithError("the store did not open");
      return;
    }
    AppHostOptions options;
    options.data_dir = root;
    options.store = *opened;
    options.log_hub = std::make_shared<LogHub>();
    options.audit = std::make_shared<AuditRing>();
    options.app_requests = host_calls::make_app_requests(
        {.openapi = api.client,
         .reply_credentials = host_calls::reply_credentials_over(credentials)});
    auto host = AppHost::create(std::move(options));
    const HostApi app = AppHostInternals::open_app_context(*host, "bench", {"send"});
    v2::FfiRequest request;
    auto* send = request.mutable_send_message();
    send->set_bot_id("B1");
    send->mutable_target()->set_group_openid("G1");
    send->set_text("echo: hi");
    send->set_msg_id("M1");
    const std::vector<std::uint8_t> bytes = *proto::encode(request);
    auto call = [&] {
      std::uint8_t* out = nullptr;
      std::size_t out_len = 0;
      if (app.host_call(app.ctx, bytes.data(), bytes.size(), &out, &out_len) != 0) {
        state.SkipWithError("host_call failed");
        return false;
      }
      v2::FfiResponse response;
      const bool sent = response.ParseFromArray(out, static_cast<int>(out_len)) &&
                        response.send_message().has_result();
      app.free(app.ctx, out, out_len);
      if (!sent) state.SkipWithError("the send was not answered with a result");
      return sent;
    };
    // The token, and a connection to keep.
    if (call()) {
      const auto cpu_before = thread_cpu_time();
      for (auto _ : state) {
        if (!call()) break;
      }
      const auto cpu = thread_cpu_time() - cpu_before;
      state.counters["cpu_us"] =
          std::chrono::duration<double, std::micro>(cpu).count() /
          static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
      state.SetItemsProcessed(state.iterations());
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_HostCallSend)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::host

BENCHMARK_MAIN();
