#include "qqapi/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/ascii.h"
#include "core/blocking_deadline.h"
#include "qqapi/curl_socket.h"

namespace velkor::qqapi {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kDelete:
      return "DELETE";
  }
  return "GET";
}

namespace {

// Idle handles kept for reuse; more than this many are closed when returned.
constexpr std::size_t kMaxIdleHandles = 16;
// A kept connection idle for longer is not reused: well within the idle time after which the
// servers in front of the platform close theirs, so that a request rarely goes out on a
// connection that the server is closing.
constexpr long kMaxIdleConnectionSeconds = 30;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Exchange {
  CURL* handle = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_refused = false;
  HttpResponse response;
  std::size_t max_body = 0;  // 0: no limit
  bool too_large = false;
  // The stall limit (zero: none), when bytes last moved, and how many had moved then.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_moved;
  curl_off_t moved = 0;
  bool stalled = false;
  int socket_failure = 0;  // errno of a socket that could not be opened
  const std::atomic<bool>* abandon = nullptr;
  bool abandoned = false;
  RequestSends sends;
};

// True once the exchange's owner has abandoned it.
bool abandon_now(Exchange& ex) {
  if (ex.abandon == nullptr || !ex.abandon->load(std::memory_order_relaxed)) return false;
  ex.abandoned = true;
  return true;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (abandon_now(*ex)) return 1;  // ends the transfer
  if (ex->stall.count() == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != ex->moved) {
    ex->moved = dlnow + ulnow;
    ex->last_moved = now;
    return 0;
  }
  if (now - ex->last_moved < ex->stall) return 0;
  ex->stalled = true;
  return 1;  // ends the transfer
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      if (!(*ex->sink)(std::string_view(data, size * count))) {
        ex->sink_refused = true;
        return 0;  // ends the transfer
      }
      return size * count;
    }
  }
  if (ex->max_body != 0 && size * count > ex->max_body - ex->response.body.size()) {
    ex->too_large = true;
    return 0;  // ends the transfer
  }
  ex->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): keep only the final one's headers.
    ex->response.headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// True when the environment names a proxy or proxy exceptions for http or https, in any of the
// variables libcurl reads for them. Without any, every request says "no proxy" outright, which
// spares libcurl looking the variables up again for each request.
bool environment_names_proxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

// Drives one transfer on a multi handle of its own, waiting on its sockets with poll(): readiness
// is handed to libcurl, which then reads or writes without first polling again, as
// curl_easy_perform would.
struct Driver {
  struct Watched {
    curl_socket_t fd;
    short events;
  };
  std::vector<Watched> sockets;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of libcurl's timer

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* d = static_cast<Driver*>(user);
    auto it = std::ranges::find(d->sockets, fd, &Watched::fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != d->sockets.end()) d->sockets.erase(it);
      return 0;
    }
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
    if (it != d->sockets.end()) {
      it->events = events;
    } else {
      d->sockets.push_back({fd, events});
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* d = static_cast<Driver*>(user);
    if (timeout_ms < 0) {
      d->deadline.reset();
    } else {
      d->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
};

// An easy handle with the multi handle that runs its transfers (and keeps its connections).
struct PooledHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::unique_ptr<Driver> driver;
  bool configured = false;  // the options every request shares are set (see send())
  bool clean = false;       // the last exchange leaves `easy` fit for reuse without a reset
};

void destroy(PooledHandle& h) {
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  h = {};
}

// Runs the transfer set up on `h` to its end; the result is curl_easy_perform's.
CURLcode perform(PooledHandle& h) {
  Driver& d = *h.driver;
  d.sockets.clear();
  d.deadline.reset();
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  std::vector<pollfd> fds;
  int running = 1;
  auto act = [&](curl_socket_t fd, int mask) {
    if (curl_multi_socket_action(h.multi, fd, mask, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      running = 0;
    }
  };
  while (running > 0) {
    // At most a second between two looks, like curl_easy_perform's own loop.
    int wait_ms = 1000;
    if (d.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *d.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // libcurl rounds its timer down to the millisecond and does not repeat an unchanged
        // one: unless it sets another, look again a millisecond later.
        d.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        act(CURL_SOCKET_TIMEOUT, 0);
        continue;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms));
    }
    fds.clear();
    for (const auto& w : d.sockets) fds.push_back({w.fd, w.events, 0});
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = CURLE_RECV_ERROR;
      break;
    }
    if (ready == 0) {
      if (d.deadline) continue;  // its turn comes at the top of the loop
      act(CURL_SOCKET_TIMEOUT, 0);
      continue;
    }
    for (const auto& p : fds) {
      if (p.revents == 0 || running == 0) continue;
      int mask = 0;
      if ((p.revents & (POLLIN | POLLHUP)) != 0) mask |= CURL_CSELECT_IN;
      if ((p.revents & POLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) mask |= CURL_CSELECT_ERR;
      act(p.fd, mask);
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) result = msg->data.result;
  }
  curl_multi_remove_handle(h.multi, h.easy);
  return result;
}

// The certificates of `pem`, appended to `out` (the caller frees them), or why it holds none
// that can be used.
std::expected<std::size_t, PemRootsProblem> read_pem_certificates(std::string_view pem,
                                                                  std::vector<X509*>& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(PemRootsProblem::kBroken);
  ERR_clear_error();
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.push_back(cert);
    ++count;
  }
  // Reading stops at the end of the text (no further start line) or at a block it cannot read.
  const unsigned long last = ERR_peek_last_error();
  const bool broken = last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                     ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  BIO_free(bio);
  if (broken) return std::unexpected(PemRootsProblem::kBroken);
  if (count == 0) return std::unexpected(PemRootsProblem::kNoCertificate);
  return count;
}

}  // namespace

std::expected<std::size_t, PemRootsProblem> check_pem_roots(std::string_view pem) {
  std::vector<X509*> certs;
  auto read = read_pem_certificates(pem, certs);
  for (X509* cert : certs) X509_free(cert);
  return read;
}

// The extra roots, parsed once; each TLS connection adds them to the roots libcurl loaded.
struct HttpClient::ExtraRoots {
  std::vector<X509*> certs;
  bool broken = false;  // the text held no certificate, or a broken one

  explicit ExtraRoots(std::string_view pem) : broken(!read_pem_certificates(pem, certs)) {}
  ~ExtraRoots() {
    for (X509* cert : certs) X509_free(cert);
  }
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  // CURLOPT_SSL_CTX_FUNCTION: called once the context holds the roots libcurl loaded.
  static CURLcode add_to(CURL*, void* ssl_ctx, void* user) {
    const auto* self = static_cast<const ExtraRoots*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    for (X509* cert : self->certs) {
      if (X509_STORE_add_cert(store, cert) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    return CURLE_OK;
  }
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<PooledHandle> idle;
  const bool proxy_from_environment = environment_names_proxy();

  PooledHandle acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        PooledHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    PooledHandle h{curl_easy_init(), curl_multi_init(), std::make_unique<Driver>()};
    if (h.easy == nullptr || h.multi == nullptr) {
      destroy(h);
      return h;
    }
    curl_multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(h.multi, CURLMOPT_SOCKETDATA, h.driver.get());
    curl_multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(h.multi, CURLMOPT_TIMERDATA, h.driver.get());
    return h;
  }

  void release(PooledHandle h) {
    // Reset unless clean (only then is libcurl's count of retries on kept connections found
    // closed, which a reset or a failure clears, still 0), else let go of the call's error
    // buffer, which libcurl may use until the handle's end. The multi keeps the connections.
    if (h.clean) curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, nullptr);
    if (!h.clean) curl_easy_reset(h.easy);
    h.configured = h.configured && h.clean;
    h.clean = false;
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(std::move(h));
      return;
    }
    destroy(h);
  }

  ~Pool() {
    for (PooledHandle& h : idle) destroy(h);
  }
};

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  global_init();
  if (options_.trusted_roots_pem.empty() && !options_.extra_roots_pem.empty()) {
    extra_roots_ = std::make_unique<const ExtraRoots>(options_.extra_roots_pem);
  }
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  struct Release {
    Pool* pool;
    PooledHandle handle;
    ~Release() {
      if (handle.easy != nullptr) pool->release(std::move(handle));
    }
  } release{pool_.get(), pool_->acquire()};
  if (release.handle.easy == nullptr) {
    return std::unexpected(HttpError{HttpError::Stage::kSend, "无法创建 HTTP 句柄", 0, {}});
  }
  CURL* h = release.handle.easy;

  // A deadline of the calling thread shortens the exchange's own limits to what is left of it.
  HttpLimits limits = request.limits;
  if (const auto deadline = core::BlockingDeadline::current()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          HttpError{HttpError::Stage::kSend, "调用时限已到", 0, {}, HttpError::Cause::kTimeout});
    }
    limits.connect = std::min(limits.connect, left);
    limits.total = limits.total.count() > 0 ? std::min(limits.total, left) : left;
  }

  curl_slist* raw = nullptr;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (core::ascii_iequals(header.name, "Content-Type")) has_content_type = true;
    std::string line = header.name + ": " + header.value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type on a body-less POST.
  raw = curl_slist_append(raw, "Expect:");
  if (!has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Exchange ex;
  ex.handle = h;
  if (request.body_sink) ex.sink = &request.body_sink;
  ex.max_body = options_.max_body_bytes;
  const bool kept = release.handle.configured;  // the options every request shares, set once
  if (!kept) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    bool roots_set = true;
    if (!options_.trusted_roots_pem.empty()) {
      curl_blob roots{const_cast<char*>(options_.trusted_roots_pem.data()),
                      options_.trusted_roots_pem.size(), CURL_BLOB_COPY};
      // Only these roots: no CA file and no CA folder of the system besides them.
      roots_set = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    } else if (extra_roots_) {
      // Beside the system's roots, which libcurl has loaded when the callback runs.
      roots_set = !extra_roots_->broken &&
                  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ExtraRoots::add_to) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extra_roots_.get()) == CURLE_OK;
    }
    if (!roots_set) {
      return std::unexpected(HttpError{HttpError::Stage::kSend, "无法设置受信任的根证书", 0, {}});
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleConnectionSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    if (!pool_->proxy_from_environment) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    release.handle.configured = true;
  }

  // This request's (those pointing into this call are set again by the next one on the handle).
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, limits.connect.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(0, limits.total.count())));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  record_socket_open_failures(h, &ex.socket_failure);
  ex.sends.at_most_once = request.at_most_once;
  count_request_sends(h, &ex.sends);
  // On HTTP/2 libcurl also sends a request again by itself when the server refuses its stream,
  // which the count of sends cannot tell from a send whose reply was lost: a request that may go
  // out only once goes over HTTP/1.1, where that retry does not exist. Others take what libcurl
  // negotiates (HTTP/2 with a TLS server that offers it).
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request.at_most_once ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_NONE);
  ex.abandon = request.abandon;
  if (abandon_now(ex)) {
    return std::unexpected(
        HttpError{HttpError::Stage::kSend, std::string(kAbandonedMessage), 0, {}});
  }
  if (limits.stall.count() > 0 || ex.abandon != nullptr) {
    ex.stall = limits.stall;
    ex.last_moved = std::chrono::steady_clock::now();
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }

  static const std::string kEmpty;
  const std::string* body = request.body ? &*request.body : nullptr;
  if (body == nullptr && request.method != HttpMethod::kGet &&
      request.method != HttpMethod::kDelete) {
    body = &kEmpty;
  }
  // A kept handle is first put back to a GET without a body or a method, as a reset leaves it.
  if (kept) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (body == nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    }
  }
  if (request.method == HttpMethod::kGet) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == HttpMethod::kPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    if (kept && body == nullptr) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  }
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  // A stall limit and an abandon flag are checked by the progress callback, which
  // curl_easy_perform also calls while nothing moves; every other exchange runs on the handle's
  // own multi handle.
  const bool watched = ex.stall.count() > 0 || ex.abandon != nullptr;
  CURLcode rc = watched ? curl_easy_perform(h) : perform(release.handle);
  long connects = 1;  // kept for the next request after a clean exchange on a kept connection
  if (rc == CURLE_OK && !watched) curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  release.handle.clean = connects == 0;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string message = transfer_failure_text(
        ex.socket_failure, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.abandoned) message = std::string(kAbandonedMessage);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.sends.refused) {
      message = std::string(kNotSentAgainMessage);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) {
      message = std::string(kStalledMessage) + ": " + std::to_string(ex.stall.count()) +
                " ms 内未收发任何数据";
    }
    if (rc == CURLE_WRITE_ERROR && ex.sink_refused) message = "响应体的接收方中止了传输";
    if (rc == CURLE_WRITE_ERROR && ex.too_large) {
      message = std::string(kBodyTooLargeMessage) + ": " + std::to_string(ex.max_body) + " 字节";
    }
    long verify = X509_V_OK;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    HttpError error{status > 0 ? HttpError::Stage::kRead : HttpError::Stage::kSend,
                    std::move(message),
                    0,
                    {},
                    cause_of(rc, verify)};
    if (error.stage == HttpError::Stage::kRead) {
      error.status = static_cast<std::uint16_t>(status);
      error.headers = std::move(ex.response.headers);
    }
    return std::unexpected(std::move(error));
  }
  ex.response.status = static_cast<std::uint16_t>(status);
  return std::move(ex.response);
}

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers,
                                       std::string_view name) {
  for (const auto& h : headers) {
    if (core::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace velkor::qqapi
