/*
 * Keeps one process-wide sealing key, loaded lazily from the environment, an existing key file, or
 * a freshly generated file. The key path and the loaded key sit under separate mutexes;
 * load_sealing_key holds the slot lock for the whole load, so concurrent first calls in one
 * process resolve to a single load. A new key is written to a uniquely named temporary file and
 * then placed without replacing, so a key file written by another process in the meantime wins and
 * is read back instead.
 */
#include "secretbox/key_slot.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "core/fs.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/utf8.h"
#include "os/file_replace.h"

namespace velkor::secretbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velkor_admin::secretbox";
constexpr const char* kEnvKey = "VELKOR_SECRETBOX_KEY";

// A load holds g_slot_mutex and then takes this lock in key_path, while set_sealing_key_path
// releases this lock before taking g_slot_mutex, so the two locks are never held in opposite
// order.
std::mutex g_path_mutex;
std::optional<fs::path> g_key_path;

std::mutex g_slot_mutex;
std::optional<SealingKey> g_slot;

std::optional<fs::path> key_path() {
  std::lock_guard lock(g_path_mutex);
  return g_key_path;
}

std::optional<SealingKey> key_from_env() {
  const char* raw = std::getenv(kEnvKey);
  // A value that is not valid UTF-8 is skipped without a warning; only readable text that fails to
  // parse is reported.
  if (raw == nullptr || !core::is_valid_utf8(raw)) return std::nullopt;
  if (auto key = parse_key_text(core::trim_ascii_space(raw))) return key;
  log::warn(kTarget, "VELKOR_SECRETBOX_KEY 无效（须为 32 字节 hex 或 Base64），已忽略");
  return std::nullopt;
}

// Reads and parses an existing key file; an unreadable file (a folder in its place, a read
// error) gives none silently, an unrecognised one is reported.
std::optional<SealingKey> read_key_file(const fs::path& path) {
  auto bytes = core::read_whole_file(path);
  if (!bytes) return std::nullopt;
  if (auto key = parse_key_file(*bytes)) return key;
  log::error(kTarget, "secretbox.key 无法识别，拒绝加密落盘", {{"path", path.string()}});
  return std::nullopt;
}

std::uint64_t unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch gives 0 rather than wrapping to a huge unsigned value.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::optional<SealingKey> create_key_file(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::nullopt;
  }
  SealingKey key{};
  // A failure of the random source gives none rather than a weak key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;

  fs::path temp = path;
  // For "secretbox.key" this gives "secretbox.key.tmp.<nanoseconds>", since replace_extension adds
  // the dot; the time keeps temporary names from colliding.
  temp.replace_extension(fmt::format("key.tmp.{}", unix_nanos()));
  std::string text =
      core::hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  text += '\n';
  // Written as a new file with mode 0600 before it is placed at the key path.
  if (!os::write_new_file(temp, text, 0600)) return std::nullopt;

  auto placed = os::place_without_replacing(temp, path);
  if (placed && *placed == os::Placement::kCreated) {
    log::info(kTarget, "已生成凭证封装钥", {{"path", path.string()}});
    return key;
  }
  // Another process placed its key first (or placing failed): use the file that is there.
  if (fs::exists(path, ec)) return read_key_file(path);
  return std::nullopt;
}

std::optional<SealingKey> load_from_sources() {
  if (auto key = key_from_env()) return key;
  auto path = key_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  // When existence cannot be determined (ec is set), no key file is created, so an unreadable
  // location is never written over.
  if (fs::exists(*path, ec)) return read_key_file(*path);
  if (ec) return std::nullopt;
  return create_key_file(*path);
}

}  // namespace

void set_sealing_key_path(const fs::path& key_file) {
  {
    std::lock_guard lock(g_path_mutex);
    g_key_path = key_file;
  }
  // After the path: a load running now finishes first, then its key is dropped here.
  std::lock_guard lock(g_slot_mutex);
  g_slot.reset();
}

std::optional<SealingKey> load_sealing_key() {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) g_slot = load_from_sources();
  return g_slot;
}

}  // namespace velkor::secretbox
