#include "qqapi/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "core/ascii.h"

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
  HttpResponse response;
  std::size_t max_body = 0;  // 0: no limit
  bool too_large = false;
  // The stall limit (zero: none), when bytes last moved, and how many had moved then.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_moved;
  curl_off_t moved = 0;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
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

}  // namespace

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    curl_easy_reset(h);  // keeps the handle's open connections for the next request
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  CURL* h = pool_->acquire();
  if (h == nullptr) {
    return std::unexpected(HttpError{HttpError::Stage::kSend, "无法创建 HTTP 句柄", 0, {}});
  }
  struct Release {
    Pool* pool;
    CURL* h;
    ~Release() { pool->release(h); }
  } release{pool_.get(), h};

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
  ex.max_body = options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.trusted_roots_pem.empty()) {
    curl_blob roots{const_cast<char*>(options_.trusted_roots_pem.data()),
                    options_.trusted_roots_pem.size(), CURL_BLOB_COPY};
    // Only these roots: no CA file and no CA folder of the system besides them.
    if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) != CURLE_OK) {
      return std::unexpected(HttpError{HttpError::Stage::kSend, "无法设置受信任的根证书", 0, {}});
    }
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.limits.connect.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.limits.total.count())));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (request.limits.stall.count() > 0) {
    ex.stall = request.limits.stall;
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
  if (request.method == HttpMethod::kGet) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == HttpMethod::kPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  }
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) {
      message = std::string(kStalledMessage) + ": " + std::to_string(ex.stall.count()) +
                " ms 内未收发任何数据";
    }
    if (rc == CURLE_WRITE_ERROR && ex.too_large) {
      message = std::string(kBodyTooLargeMessage) + ": " + std::to_string(ex.max_body) + " 字节";
    }
    HttpError error{status > 0 ? HttpError::Stage::kRead : HttpError::Stage::kSend,
                    std::move(message), 0, {}};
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
