/*
 * Downloads one store package by streaming the authenticated GET body straight into a new hidden
 * partial file in the apps folder, hashing each chunk as it is written. DownloadedPackage owns
 * that file and its descriptor. Every return after the file is created drops the package, which
 * unlinks the name, unless the result is handed back to the caller. Transport failures are sorted
 * by stage into connect, size, write and cut-off texts. A non-2xx status is turned into the
 * platform's error reply. The file is flushed before its digest is filled in.
 */
#include "cloud/app_store_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cloud/crypto.h"
#include "cloud/reply.h"
#include "core/errno_text.h"
#include "core/hex.h"
#include "secretbox/secretbox.h"
#include "vkp/hash.h"

namespace velkor::cloud {

namespace {

namespace fs = std::filesystem;

// Accepts only printable ASCII from '!' to '~' or a tab, so a space or any control or non-ASCII
// byte makes the header digest unusable.
bool visible_ascii_or_tab(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return false;
  }
  return true;
}

std::string random_tag() {
  unsigned char raw[8];
  // Eight random bytes give a 16-character hex tag. If the random source fails, the process id is
  // used instead.
  if (RAND_bytes(raw, sizeof raw) != 1) return std::to_string(::getpid());
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

DownloadedPackage::DownloadedPackage(fs::path file, int fd) : file_(std::move(file)), fd_(fd) {}

DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : sha256(std::move(other.sha256)),
      header_digest(std::move(other.header_digest)),
      size(other.size),
      file_(std::move(other.file_)),
      fd_(other.fd_) {
  // Emptying the moved-from name and descriptor leaves exactly one object that unlinks and closes.
  other.file_.clear();
  other.fd_ = -1;
}

DownloadedPackage::~DownloadedPackage() {
  // The name goes before the descriptor is closed, so the exclusive lock is still held while the
  // partial name exists.
  if (!file_.empty()) ::unlink(file_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DownloadedPackage, std::string> download_store_package(
    const PlatformClient& client, std::string_view key, const fs::path& apps_dir,
    const StoreDownloadLimits& limits) {
  auto token = secretbox::get_sealed_setting(client.store(), kTokenSetting);
  if (!token) return std::unexpected(std::string(kNotLoggedInText));
  const std::string path = fmt::format("/api/v1/store/apps/{}/download/content", key);

  qqapi::HttpRequest request;
  request.method = qqapi::HttpMethod::kGet;
  request.url = client.endpoint() + path;
  request.headers.push_back({"Authorization", "Bearer " + *token});
  if (auto sign_key = secretbox::get_sealed_setting(client.store(), kSignKeySetting)) {
    // The signature covers method, path, seconds since the epoch and nonce, plus the SHA-256 of an
    // empty body, since a GET sends none. For example, 12345678 ms gives ts "12345".
    const std::string ts = std::to_string(client.clock().now_ms() / 1000);
    const std::string nonce = request_nonce(client.clock().now_ms());
    const std::string canonical =
        fmt::format("GET\n{}\n{}\n{}\n{}", path, ts, nonce, vkp::sha256_hex(""));
    request.headers.push_back({"X-Sign-Ts", ts});
    request.headers.push_back({"X-Sign-Nonce", nonce});
    request.headers.push_back({"X-Sign", hmac_sha256_hex(*sign_key, canonical)});
  }

  const fs::path partial = apps_dir / fmt::format(".{}.vkp.part-{}", key, random_tag());
  const int fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("下载中断: 无法创建 " + core::errno_text(partial.string(), errno));
  }
  DownloadedPackage package(partial, fd);
  ::flock(fd, LOCK_EX | LOCK_NB);

  vkp::Sha256 hash;
  bool too_large = false;
  std::string write_error;
  request.body_sink = [&](std::string_view chunk) {
    // The subtraction cannot wrap, because size only grows when a chunk fits. With max_bytes 1000
    // and size 900, a 150-byte chunk is refused whole and nothing of it is written.
    if (chunk.size() > limits.max_bytes - package.size) {
      too_large = true;
      return false;
    }
    package.size += chunk.size();
    hash.update(chunk);
    // write may take part of a chunk or be interrupted. The loop retries EINTR and advances past
    // what was written.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = core::errno_text(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  const qqapi::HttpLimits http_limits{limits.connect, std::chrono::milliseconds(0), limits.stall};

  // The token and signing values come from the store. Any control byte other than tab, or DEL, is
  // refused before anything is sent.
  for (const auto& header : request.headers) {
    if (std::ranges::any_of(header.value, [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7f;
        })) {
      return std::unexpected(
          fmt::format("无法连接平台服务: 请求头 {} 的值不是有效的 HTTP 头", header.name));
    }
  }
  const auto& http = client.http(HttpKind::kShort);
  if (!http) return std::unexpected(fmt::format("无法连接平台服务: {}", http.error()));
  std::expected<RawReply, PlatformError> reply;
  {
    qqapi::HttpRequest sent = request;
    sent.limits = http_limits;
    sent.abandon = &client.closing();
    auto raw = http->client->send(sent);
    if (raw) {
      reply = RawReply{raw->status, std::move(raw->headers), std::move(raw->body)};
    } else if (raw.error().stage == qqapi::HttpError::Stage::kSend) {
      return std::unexpected(fmt::format("无法连接平台服务: {}",
                                         transport_failure_text(raw.error(), client.pinned())));
    } else {
      // When a body-stage failure still carries a non-2xx status, it is handled like a normal
      // error reply with an empty body. A 2xx failure means the sink stopped the transfer or the
      // transfer was cut off, so the size and write flags are checked before the transport
      // message.
      const auto status = raw.error().status;
      if (status < 200 || status > 299) {
        reply = RawReply{status, std::move(raw.error().headers), std::string()};
      } else if (too_large) {
        return std::unexpected(std::string(kPackageTooLargeText));
      } else if (!write_error.empty()) {
        return std::unexpected(
            fmt::format("下载中断: 写入 {} 失败: {}", partial.string(), write_error));
      } else {
        return std::unexpected(fmt::format("下载中断: {}", raw.error().message));
      }
    }
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(reply_error(reply->status, parse_reply_json(reply->body), "").message);
  }
  if (reply_is_encrypted(reply->headers)) {
    return std::unexpected(std::string("分发包响应被加密，无法校验（下载不请求加密）"));
  }
  // The header digest is kept only for later comparison with the computed hash. An empty or
  // malformed value is left out.
  if (auto digest = qqapi::find_header(reply->headers, "x-vkp-sha256");
      digest && !digest->empty() && visible_ascii_or_tab(*digest)) {
    package.header_digest = std::move(*digest);
  }
  // The data is flushed before the digest is filled in, so a package that is later committed is on
  // disk.
  if (::fsync(fd) != 0) {
    return std::unexpected(
        fmt::format("下载中断: 写入 {} 失败: {}", partial.string(), core::errno_text(errno)));
  }
  package.sha256 = hash.finish_hex();
  return package;
}

}  // namespace velkor::cloud
