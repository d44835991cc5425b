#include "console/src/update/self_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "admin/admin_context.h"
#include "core/ascii.h"
#include "core/errno_text.h"
#include "core/hex.h"
#include "core/version.h"
#include "os/unique_fd.h"
#include "qqapi/curl_socket.h"
#include "store/settings.h"
#include "store/store.h"

extern char** environ;

namespace velkor::console {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kArchiveName = "pkg.zip";
constexpr std::string_view kArchivePartName = "pkg.zip.part";
constexpr std::string_view kNewExecutableName = ".velkor.new";
constexpr std::string_view kBackupName = "velkor.old";
constexpr std::string_view kBackupPartName = ".velkor.old.part";
constexpr std::size_t kCopyPiece = 8192;

// The system's text, except that running out of file descriptors is named as such.
std::string system_error(int code) { return core::open_error_text(code); }

constexpr std::string_view kCacheName = "cache";
constexpr std::string_view kStagingName = "update";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Without surrounding white space, ASCII letters in lower case.
std::string normalized_digest(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return core::ascii_lower(text);
}

using os::UniqueFd;

std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Removes `name` from the folder `dir` without following a link; failures are ignored.
void unlink_quietly(int dir, std::string_view name) {
  (void)::unlinkat(dir, std::string(name).c_str(), 0);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// ---- staging

// The folder `name` inside the folder `dir`, opened without following a link: a folder of this
// user (the caller owns the descriptor), or the error text.
std::expected<int, std::string> open_own_folder(int dir, std::string_view name) {
  UniqueFd folder(
      ::openat(dir, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(system_error(errno));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(system_error(errno));
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string("属于其他用户"));
  return folder.release();
}

// The update's staging folder <root>/cache/update, made anew for this update (whatever stood at
// its name, an earlier update's folder or a link or file planted there, is removed first) with
// mode 0700, and opened without following a link: nothing in it is another account's, and every
// file of the update is reached through its descriptor (the caller owns it).
std::expected<int, std::string> fresh_staging(const fs::path& root) {
  const auto failed = [](const std::string& why) {
    return std::unexpected(fmt::format("创建更新暂存目录失败: {}", why));
  };
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return failed(system_error(errno));
  const std::string cache_name(kCacheName);
  if (::mkdirat(top.get(), cache_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed(system_error(errno));
  }
  auto opened = open_own_folder(top.get(), kCacheName);
  if (!opened) return failed(opened.error());
  const UniqueFd cache(*opened);
  const std::string name(kStagingName);
  struct stat there {};
  if (::fstatat(cache.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    std::error_code ec;
    if (S_ISDIR(there.st_mode)) {
      fs::remove_all(root / kCacheName / kStagingName, ec);  // links inside are not followed
    } else if (::unlinkat(cache.get(), name.c_str(), 0) != 0) {
      ec.assign(errno, std::generic_category());
    }
    if (ec) return failed(ec.message());
  }
  // Made here and now, or the update does not go on: what stands at the name is not taken over.
  if (::mkdirat(cache.get(), name.c_str(), 0700) != 0) return failed(system_error(errno));
  auto staging = open_own_folder(cache.get(), kStagingName);
  if (!staging) return failed(staging.error());
  return *staging;
}

// ---- download

struct Download {
  Download(Shell& shell, const UpdaterLimits& limits, const std::atomic<bool>& abandoned)
      : shell(shell), limits(limits), abandoned(abandoned) {}
  ~Download() { EVP_MD_CTX_free(digest); }

  Shell& shell;
  const UpdaterLimits& limits;
  const std::atomic<bool>& abandoned;
  CURL* curl = nullptr;
  int folder = -1;  // the staging folder
  std::optional<UniqueFd> file;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  bool responded = false;  // the status line arrived and the body began
  std::optional<long> bad_status;
  std::optional<std::int64_t> total;
  std::uint64_t done = 0;
  Clock::time_point last_byte = Clock::now();
  std::optional<std::string> failure;  // the command's error text, once it failed
  bool stalled = false;
  bool given_up = false;  // ended by `abandoned`

  // On the first piece: the status, the announced length, the file.
  bool begin() {
    responded = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      bad_status = status;
      return false;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      total = length;
      if (static_cast<std::uint64_t>(length) > limits.max_bytes) {
        failure = too_large();
        return false;
      }
    }
    // A new file of this update's own: it is read back for the unpacking through the same
    // descriptor, so the bytes unpacked are the bytes hashed here.
    const int fd = ::openat(folder, std::string(kArchivePartName).c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = fmt::format("更新包写入失败: {}", system_error(errno));
      return false;
    }
    file.emplace(fd);
    return true;
  }

  std::string too_large() const {
    return fmt::format("更新包超过 {} 字节上限，已中止下载", limits.max_bytes);
  }

  bool piece(const char* data, std::size_t size) {
    if (!responded && !begin()) return false;
    if (done + size > limits.max_bytes) {
      failure = too_large();
      return false;
    }
    if (auto error = write_all(file->get(), data, size)) {
      failure = fmt::format("更新包写入失败: {}", *error);
      return false;
    }
    EVP_DigestUpdate(digest, data, size);
    done += size;
    last_byte = Clock::now();
    shell.emit(
        kUpdateProgressEvent,
        {{"phase", "download"}, {"done", done}, {"total", total ? json(*total) : json(nullptr)}});
    return true;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& d = *static_cast<Download*>(self);
    return d.piece(data, size * count) ? size * count : 0;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& d = *static_cast<Download*>(self);
    // libcurl calls this at least once a second, also while nothing arrives.
    if (d.abandoned.load()) {
      d.given_up = true;
      return 1;
    }
    if (Clock::now() - d.last_byte < d.limits.stall) return 0;
    d.stalled = true;
    return 1;
  }

  std::string hex_digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, bytes, &length);
    return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), length));
  }
};

// The downloaded archive: its SHA-256 (hex) and the file, open for reading and writing (the
// caller owns the descriptor).
struct Downloaded {
  std::string digest;
  int file = -1;
};

// Downloads `url` into the new file pkg.zip.part of the staging folder `folder`; on success the
// file is complete and flushed. On failure nothing is left at its name.
std::expected<Downloaded, std::string> download(const std::string& url, int folder, Shell& shell,
                                                const UpdaterLimits& limits,
                                                const std::atomic<bool>& abandoned) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("更新客户端初始化失败: curl_easy_init"));
  Download d(shell, limits, abandoned);
  d.curl = curl.get();
  d.folder = folder;
  if (d.digest == nullptr || EVP_DigestInit_ex(d.digest, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("更新客户端初始化失败: SHA-256"));
  }
  const std::string agent = fmt::format("VelkorBot-Updater/{}", core::kFrameworkVersion);
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  bool set = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Download::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Download::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  int socket_failure = 0;
  qqapi::record_socket_open_failures(c, &socket_failure);
  if (!set) return std::unexpected(std::string("更新客户端初始化失败: 地址不被接受"));

  const CURLcode code = curl_easy_perform(c);
  const auto fail = [&](std::string text) -> std::expected<Downloaded, std::string> {
    if (d.file) {
      d.file.reset();
      unlink_quietly(folder, kArchivePartName);
    }
    return std::unexpected(std::move(text));
  };
  if (d.given_up) return fail(std::string(kUpdateAbandoned));
  if (d.failure) return fail(*d.failure);
  if (d.bad_status) return fail(fmt::format("更新包下载失败：HTTP {}", *d.bad_status));
  if (d.stalled) {
    return fail(fmt::format("更新包下载中断: 传输停滞（{} 毫秒无数据）", limits.stall.count()));
  }
  if (code != CURLE_OK) {
    const std::string detail = qqapi::transfer_failure_text(
        socket_failure, error[0] != '\0' ? error : curl_easy_strerror(code));
    return fail((d.responded ? "更新包下载中断: " : "更新包下载请求失败: ") + detail);
  }
  if (!d.responded) {
    // No body at all: the status still decides.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fail(fmt::format("更新包下载失败：HTTP {}", status));
  }
  if (d.done == 0) return fail("更新包内容为空");
  if (::fsync(d.file->get()) != 0) {
    return fail(fmt::format("更新包写入失败: {}", system_error(errno)));
  }
  return Downloaded{d.hex_digest(), d.file->release()};
}

// ---- extraction

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string_view base_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Extracts the first entry named `velkor` (any folder, ASCII case ignored) of the archive open
// as `archive` (read through a descriptor of its own) into the new file `target` (mode 0755),
// flushed. On failure nothing is left at `target`.
std::expected<void, std::string> extract_executable(int archive, const fs::path& target,
                                                    const UpdaterLimits& limits) {
  UniqueFd reading(::fcntl(archive, F_DUPFD_CLOEXEC, 0));
  if (reading.get() < 0 || ::lseek(reading.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(fmt::format("更新包读取失败: {}", system_error(errno)));
  }
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_fdopen(reading.get(), 0, &code),
                                                     zip_discard);
  if (zip) (void)reading.release();  // the archive closes it
  if (!zip) {
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
      return std::unexpected(std::string("更新包不是有效的 zip 文件"));
    }
    return std::unexpected(fmt::format("更新包读取失败: {}", zip_error_text(code)));
  }
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) {
      return std::unexpected(fmt::format("更新包解包失败: {}", zip_strerror(zip.get())));
    }
    if (core::ascii_lower(base_name(name)) != kExecutableName) continue;

    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
    if (!entry) {
      return std::unexpected(fmt::format("更新包解包失败: {}", zip_strerror(zip.get())));
    }
    remove_quietly(target);
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (out.get() < 0)
      return std::unexpected(fmt::format("新版本写入失败: {}", system_error(errno)));
    const auto fail = [&](std::string text) -> std::expected<void, std::string> {
      out.close();
      remove_quietly(target);
      return std::unexpected(std::move(text));
    };
    std::vector<char> buffer(kCopyPiece);
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return fail(fmt::format("新版本写入失败: {}", zip_file_strerror(entry.get())));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > limits.max_bytes) {
        return fail(fmt::format("新版本写入失败: 超过 {} 字节上限", limits.max_bytes));
      }
      if (auto error = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
        return fail(fmt::format("新版本写入失败: {}", *error));
      }
    }
    if (written < limits.min_executable_bytes) {
      return fail("更新包内程序文件异常（体积过小），已中止更新");
    }
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) {
      return fail(fmt::format("新版本写入失败: {}", system_error(errno)));
    }
    if (out.close() != 0) return fail(fmt::format("新版本写入失败: {}", system_error(errno)));
    return {};
  }
  return std::unexpected(std::string("更新包内未找到 velkor"));
}

// ---- swap

// Keeps the current executable as velkor.old (a link when the filesystem has them, else a
// copy), then renames the new one over velkor. Until the last rename, velkor is the old file.
// An update killed after keeping the backup leaves velkor.old as a second link to velkor; the
// rename of the next backup onto it then does nothing and leaves the backup's temporary name
// behind, so that name is removed before and after.
std::expected<void, std::string> put_in_place(const fs::path& root, const fs::path& fresh) {
  const fs::path current = root / kExecutableName;
  const fs::path backup_part = root / kBackupPartName;
  remove_quietly(backup_part);
  if (::link(current.c_str(), backup_part.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(current, backup_part, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      remove_quietly(backup_part);
      return std::unexpected(fmt::format("新版本替换失败: 旧版本备份失败: {}", ec.message()));
    }
  }
  if (::rename(backup_part.c_str(), (root / kBackupName).c_str()) != 0) {
    const int error = errno;
    remove_quietly(backup_part);
    return std::unexpected(fmt::format("新版本替换失败: 旧版本备份失败: {}", system_error(error)));
  }
  remove_quietly(backup_part);
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    return std::unexpected(fmt::format("新版本替换失败: {}", system_error(errno)));
  }
  sync_folder(root);
  return {};
}

}  // namespace

std::optional<UpdateNotice> stored_update_notice(const FwSlot& fw) {
  const auto state = fw.get();
  if (!state || !state->admin->store) return std::nullopt;
  const auto text = store::get_setting(*state->admin->store, kUpdateNoticeSetting);
  if (!text) return std::nullopt;
  const json notice = json::parse(*text, nullptr, false);
  if (!notice.is_object()) return std::nullopt;
  const auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = notice.find(name);
    if (it == notice.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = text_of("url");
  if (!url) return std::nullopt;
  return UpdateNotice{.version = text_of("version").value_or(""),
                      .url = std::move(*url),
                      .sha256 = text_of("sha256").value_or("")};
}

SelfUpdater::SelfUpdater(fs::path root, UpdaterLimits limits)
    : root_(std::move(root)), limits_(limits) {}

CommandResult SelfUpdater::run(const SelfUpdateArgs& args,
                               const std::optional<UpdateNotice>& notice, Shell& shell) {
  if (in_progress_.exchange(true)) return std::unexpected(std::string(kUpdateInProgress));
  CommandResult result = [&]() -> CommandResult {
    if (abandoned_.load()) return std::unexpected(std::string(kUpdateAbandoned));
    if (!args.url.starts_with("https://") && !args.url.starts_with("http://")) {
      return std::unexpected(std::string("更新地址非法"));
    }
    if (!notice || notice->url.empty()) return std::unexpected(std::string(kNoUpdateNotice));
    if (args.url != notice->url) return std::unexpected(std::string(kNotTheNoticeAddress));
    const std::string offered = normalized_digest(args.sha256.value_or(""));
    if (!offered.empty() && offered != normalized_digest(notice->sha256)) {
      return std::unexpected(std::string(kNotTheNoticeDigest));
    }
    return download_and_apply(args, *notice, shell);
  }();
  // An applied update keeps the flag: the process is about to restart as the new executable,
  // and a second one would replace the backup of the old.
  if (!result || !restart_pending_.load()) in_progress_.store(false);
  return result;
}

CommandResult SelfUpdater::download_and_apply(const SelfUpdateArgs& args,
                                              const UpdateNotice& notice, Shell& shell) {
  auto made = fresh_staging(root_);
  if (!made) return std::unexpected(std::move(made.error()));
  const UniqueFd staging(*made);
  const int folder = staging.get();
  const std::string part(kArchivePartName);
  const std::string archive(kArchiveName);

  auto downloaded = download(args.url, folder, shell, limits_, abandoned_);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  const UniqueFd file(downloaded->file);
  // The page's digest decides, and it must be the notice's (checked before the download); a
  // request without one is refused here as any other mismatch.
  const std::string expected = normalized_digest(args.sha256.value_or(""));
  if (expected.empty() || expected != normalized_digest(notice.sha256) ||
      downloaded->digest != expected) {
    unlink_quietly(folder, part);
    return std::unexpected(
        std::string("更新包校验失败（SHA-256 不匹配），已拒绝安装；请稍后重试或联系官方"));
  }
  if (::renameat(folder, part.c_str(), folder, archive.c_str()) != 0) {
    const int error = errno;
    unlink_quietly(folder, part);
    return std::unexpected(fmt::format("更新包写入失败: {}", system_error(error)));
  }

  // Unpacked from the file that was written and hashed, whatever its name leads to by now.
  const fs::path fresh = root_ / kNewExecutableName;
  if (auto extracted = extract_executable(file.get(), fresh, limits_); !extracted) {
    return std::unexpected(std::move(extracted.error()));
  }
  shell.emit(kUpdateProgressEvent, {{"phase", "apply"}});

  if (auto placed = put_in_place(root_, fresh); !placed) {
    remove_quietly(fresh);
    return std::unexpected(std::move(placed.error()));
  }
  unlink_quietly(folder, archive);
  restart_pending_.store(true);
  shell.emit(kUpdateProgressEvent, {{"phase", "restarting"}});
  return json(nullptr);
}

void restart_after_update(const fs::path& root, std::span<const std::string> args,
                          const KeptThroughRestart& kept) {
  const fs::path program = root / kExecutableName;
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> copies(args.begin(), args.end());
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // This process's environment, with the entry of `kept` in place of any of that name. Built
  // here, not with setenv: threads of this process may still read the environment.
  std::string entry = kept.environment_entry;
  const auto equals = entry.find('=');
  const std::string_view prefix = equals == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(entry).substr(0, equals + 1);
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (prefix.empty() || !std::string_view(*variable).starts_with(prefix)) {
      envp.push_back(*variable);
    }
  }
  if (!prefix.empty()) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // What this process still holds (sockets, the database, the folder lock) must not reach the
  // new one, but for what it is to keep.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (const int fd : kept.descriptors) (void)::fcntl(fd, F_SETFD, 0);
  ::execve(program.c_str(), argv.data(), envp.data());
  const int error = errno;
  std::cerr << fmt::format("新版本无法启动: {}，正在恢复旧版本", system_error(error)) << std::endl;
  if (::rename((root / kBackupName).c_str(), program.c_str()) != 0) {
    std::cerr << fmt::format("旧版本恢复失败: {}", system_error(errno)) << std::endl;
    return;
  }
  sync_folder(root);
  ::execve(program.c_str(), argv.data(), envp.data());
  std::cerr << fmt::format("旧版本无法启动: {}", system_error(errno)) << std::endl;
}

}  // namespace velkor::console
