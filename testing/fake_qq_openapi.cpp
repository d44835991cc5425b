/*
 * Serves scripted HTTP replies on a loopback port with httplib and records each request. Every
 * route for the five methods goes to Impl::handle, which splits the target, records the request
 * and takes the next reply for "METHOD path" from the script map under the shared mutex. It may
 * then sleep on the stop condition before answering, or hand a paced body to a content provider.
 * The watchdog thread and the destructor both set the stopping flag and notify, which cuts short
 * every delayed or paced reply, then stop the server.
 */
#include "testing/fake_qq_openapi.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/ascii.h"
#include "testing/eventually.h"
#include "testing/request_log.h"

namespace velkor::test {

namespace {

// Entries httplib adds to the request headers itself; they were not sent by the client.
bool is_server_note(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Joins method and raw path with one space, as "POST /app/getAppAccessToken"; handle and on build
// keys the same way, so a query never affects the match.
std::string script_key(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  key += path;
  return key;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Returns the first match in header order; later duplicates are ignored.
    if (core::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const {
  // With exceptions off, a body that is not JSON yields a discarded value instead of throwing.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

ScriptedReply ScriptedReply::json(int status, const nlohmann::json& body) {
  return ScriptedReply{.status = status,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = body.dump(),
                       .delay = {},
                       .pace = {}};
}

ScriptedReply ScriptedReply::hang() {
  // The hour-long delay is cut when the server stops, and handle then answers 503 instead of this
  // 504.
  return ScriptedReply{
      .status = 504, .headers = {}, .body = {}, .delay = std::chrono::hours(1), .pace = {}};
}

struct FakeQqOpenApi::Impl {
  httplib::Server server;
  std::uint16_t port = 0;
  std::thread listener;
  std::thread watchdog;

  mutable std::mutex mu;
  // Delayed and paced replies wait on this with mu; it is notified once stopping becomes true.
  std::condition_variable stop_cv;
  bool stopping = false;
  // Reply queues keyed by script_key.
  std::map<std::string, std::deque<ScriptedReply>> scripts;
  ScriptedReply fallback = ScriptedReply::json(404, {{"code", 404}, {"message", "no script"}});
  RequestLog<RecordedRequest> recorded;

  ScriptedReply take_reply(const std::string& key) {
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) return fallback;
    ScriptedReply reply = it->second.front();
    // The front stays when it is the only one left, so the last reply repeats: a queue of A then B
    // answers A, B, B, B.
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    std::string_view target = req.target;
    auto q = target.find('?');
    rec.path = std::string(target.substr(0, q));
    // Everything after the first '?' is kept raw as the query; without one the query stays empty.
    if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
    for (const auto& [name, value] : req.headers) {
      if (!is_server_note(name)) rec.headers.emplace_back(name, value);
    }
    rec.body = req.body;

    ScriptedReply reply;
    {
      std::unique_lock lock(mu);
      reply = take_reply(script_key(rec.method, rec.path));
      // Recorded before any delay, so a hanging request is already visible to the test.
      recorded.add(std::move(rec));
      if (reply.delay.count() > 0) {
        // wait_for releases mu while waiting, so other requests and the destructor can still take
        // the lock.
        stop_cv.wait_for(lock, reply.delay, [&] { return stopping; });
        // A stop during the delay answers 503 with no body.
        if (stopping) {
          res.status = 503;
          return;
        }
      }
    }
    res.status = reply.status;
    // Pacing applies only to a non-empty body; otherwise headers and body are set at once.
    if (reply.pace.count() > 0 && !reply.body.empty()) {
      pace_body(reply, res);
      return;
    }
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.body = reply.body;
  }

  void pace_body(const ScriptedReply& reply, httplib::Response& res) {
    // The content type goes to set_content_provider on its own, so it is taken out of the headers;
    // text/plain when the reply names none.
    std::string content_type = "text/plain";
    for (const auto& [name, value] : reply.headers) {
      if (core::ascii_iequals(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // Body and pace are copied into the provider, because reply is gone when handle returns and
    // the provider runs later.
    auto next_byte = [this, body = reply.body, pace = reply.pace](std::size_t offset, std::size_t,
                                                                  httplib::DataSink& sink) {
      {
        std::unique_lock lock(mu);
        // Returning false aborts the response once stopping is set; otherwise each call writes the
        // byte at its offset after one pause, so a 3-byte body at 50 ms takes about 150 ms.
        if (stop_cv.wait_for(lock, pace, [&] { return stopping; })) return false;
      }
      return sink.write(body.data() + offset, 1);
    };
    res.set_content_provider(reply.body.size(), content_type, std::move(next_byte));
  }
};

FakeQqOpenApi::FakeQqOpenApi(std::chrono::seconds lifetime) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // 32 workers, so several requests held by delays can be open at once without blocking the
  // others.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Answer without waiting for the client's delayed ACK (headers and body are two writes), so
  // latencies measured through the fake are the framework's own.
  impl->server.set_tcp_nodelay(true);
  // Idle keep-alive connections close after one second; reads and writes time out after two.
  impl->server.set_keep_alive_timeout(1);
  // Keep a connection for as many requests as the client sends on it (the library's default
  // closes it after 5), so a warm client never pays for a new connection.
  impl->server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  impl->server.set_read_timeout(2);
  impl->server.set_write_timeout(2);
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // ".*" matches every path, so each request with these methods reaches handle.
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);

  // Binding before listening yields the port, so port() is known when the constructor returns.
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake OpenAPI: cannot bind 127.0.0.1");
  impl->port = static_cast<std::uint16_t>(port);
  // listen_after_bind blocks in the accept loop until stop().
  impl->listener = std::thread([impl] { impl->server.listen_after_bind(); });
  impl->watchdog = std::thread([impl, lifetime] {
    std::unique_lock lock(impl->mu);
    // On timeout it sets stopping, wakes waiters after unlocking and stops the server; if the
    // destructor set stopping first, the watchdog just ends.
    if (!impl->stop_cv.wait_for(lock, lifetime, [&] { return impl->stopping; })) {
      impl->stopping = true;
      lock.unlock();
      impl->stop_cv.notify_all();
      impl->server.stop();
    }
  });
  // stop() only takes effect once the accept loop runs.
  if (!velkor::test::eventually([impl] { return impl->server.is_running(); })) {
    throw std::runtime_error("fake OpenAPI: the accept loop did not start");
  }
}

FakeQqOpenApi::~FakeQqOpenApi() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock so a handler or the watchdog cannot miss it between checking the flag and
    // starting to wait.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  // stop ends the listener's accept loop; the watchdog returns promptly because stopping is
  // already set.
  impl_->listener.join();
  impl_->watchdog.join();
}

std::uint16_t FakeQqOpenApi::port() const { return impl_->port; }

std::string FakeQqOpenApi::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeQqOpenApi::token_url() const { return base_url() + std::string(kTokenPath); }

void FakeQqOpenApi::on(std::string_view method, std::string_view path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[script_key(method, path)].push_back(std::move(reply));
}

// expires_in is queued as the given string, not as a number.
void FakeQqOpenApi::on_token(std::string_view token, std::string_view expires_in) {
  on("POST", kTokenPath,
     ScriptedReply::json(200, {{"access_token", token}, {"expires_in", expires_in}}));
}

void FakeQqOpenApi::set_default(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  // Only requests answered after this call use the new reply.
  impl_->fallback = std::move(reply);
}

// Recording and querying go through the RequestLog.
std::vector<RecordedRequest> FakeQqOpenApi::requests() const { return impl_->recorded.all(); }

std::vector<RecordedRequest> FakeQqOpenApi::requests_to(std::string_view method,
                                                        std::string_view path) const {
  return impl_->recorded.to(method, path);
}

std::size_t FakeQqOpenApi::count(std::string_view method, std::string_view path) const {
  return impl_->recorded.count(method, path);
}

void FakeQqOpenApi::clear_requests() { impl_->recorded.clear(); }

}  // namespace velkor::test
