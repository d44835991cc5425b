/*
 * Seals and opens byte strings with AES-256-GCM under a per-user 32-byte key file. protect() gets
 * the key from load_or_create_key and seal() writes the version byte, a random nonce, the
 * ciphertext and the tag. unprotect() only loads a key that already exists (load_key), and open()
 * checks the version and the tag. Every read of the key file goes through read_key_file, which
 * opens it without following links, checks type, owner, mode and size on the open descriptor, and
 * reports a missing file apart from a refused one. refused_protection_key runs that same check to
 * say why the user's key is unusable, without creating anything.
 */
#include "os/data_protection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errno_text.h"
#include "core/hex.h"
#include "os/file_replace.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// Name of the key file inside the key folder; protection_key_file builds the same path.
constexpr std::string_view kKeyFileName = "data-protection.key";
// First byte of every blob; seal and open also feed it to GCM as associated data, so changing it
// fails authentication.
constexpr unsigned char kVersion = 0x01;
// A blob carries 1 + 12 + 16 = 29 bytes around the ciphertext, so sealing "hello" (5 bytes) gives
// a 34-byte blob.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Why the key file cannot be used: the reason alone, and the text of errors, which names the
// file.
struct KeyFault {
  // Bare reason, returned by refused_protection_key.
  std::string reason;
  // Full message naming the file, used as the error string of protect and unprotect.
  std::string text;
};

KeyFault key_fault(const fs::path& file, std::string reason) {
  // Example: reason "is a symbolic link" gives the text "data-protection key <path> is a symbolic
  // link".
  return {reason, "data-protection key " + file.string() + " " + reason};
}

// Reads the key file; a missing file is reported as nullopt so the caller may create one.
std::expected<std::optional<Key>, KeyFault> read_key_file(const fs::path& file) {
  // O_NOFOLLOW makes the open fail on a symbolic link instead of reading its target, and
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Only ENOENT counts as "no key yet"; every other failure is an error.
    if (errno == ENOENT) return std::nullopt;
    // errno is saved first because lstat below may overwrite it.
    const int error = errno;
    struct stat info {};
    // lstat tells apart why the open failed, such as a link refused by O_NOFOLLOW; a regular file
    // falls through to the errno text (for example permission denied).
    if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return std::unexpected(
          key_fault(file, S_ISLNK(info.st_mode) ? "is a symbolic link" : "is not a regular file"));
    }
    return std::unexpected(
        KeyFault{core::errno_text(error), core::errno_text("open " + file.string(), error)});
  }
  struct stat st {};
  // The checks use fstat on the open descriptor, so they apply to the very file that is read, not
  // to whatever the name points at later.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(
        KeyFault{core::errno_text(err), core::errno_text("stat " + file.string(), err)});
  }
  // From here on, every refusal goes through this lambda, so the descriptor is closed on each
  // early return.
  auto refuse = [&](std::string why) {
    ::close(fd);
    return std::unexpected(key_fault(file, std::move(why)));
  };
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (st.st_uid != ::geteuid())
    return refuse(fmt::format("belongs to another user (uid {})", st.st_uid));
  // Any group or other bit refuses the key: mode 0640 gives 0640 & 077 = 040, and the message
  // shows 0640.
  if ((st.st_mode & 077) != 0) {
    return refuse(fmt::format("is accessible to other users (mode {:04o})", st.st_mode & 07777));
  }
  // The size must be exactly 32; 31 or 33 bytes are refused, not truncated or padded.
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return refuse(fmt::format("has the wrong size ({} bytes, not {})", st.st_size, kKeySize));
  }
  Key key{};
  // A single pread at offset 0 reads the whole key; errno is taken before close can change it.
  ssize_t n = ::pread(fd, key.data(), key.size(), 0);
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) {
    if (n < 0) {
      return std::unexpected(
          KeyFault{core::errno_text(err), core::errno_text("read " + file.string(), err)});
    }
    // 0 to 31 bytes read without an error counts as a short read.
    return std::unexpected(KeyFault{"short read", "short read " + file.string()});
  }
  return key;
}

// Drops the bare reason and keeps only the full message, for the protect and unprotect paths.
std::expected<std::optional<Key>, std::string> read_key(const fs::path& file) {
  auto key = read_key_file(file);
  if (!key) return std::unexpected(std::move(key.error().text));
  return *key;
}

std::expected<void, std::string> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  // Parents are made with the default mode; only the last folder is created with 0700.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);  // the umask may have cleared owner bits
    return {};
  }
  // An existing folder is accepted as it is, and its mode is not changed.
  if (errno != EEXIST) return std::unexpected(core::errno_text("mkdir " + folder.string(), errno));
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(folder.string() + " is not a folder");
  }
  return {};
}

// The key at the name always wins: an existing key is used, a refused one stops the call, and only
// a missing one leads to a new key.
std::expected<Key, std::string> load_or_create_key(const fs::path& folder) {
  const fs::path file = folder / kKeyFileName;
  auto existing = read_key(file);
  if (!existing) return std::unexpected(existing.error());
  // A refused key file makes the call fail here and is never overwritten.
  if (*existing) return **existing;

  if (auto ok = ensure_folder(folder); !ok) return std::unexpected(ok.error());
  Key key{};
  if (RAND_bytes(key.data(), key.size()) != 1) {
    return std::unexpected("RAND_bytes failed");
  }
  // A random hex suffix gives each creating process its own temporary name, so racing creators do
  // not write into the same file.
  unsigned char suffix[8];
  RAND_bytes(suffix, sizeof suffix);
  fs::path temp = file;
  temp += ".tmp." + core::hex_encode(std::string_view(reinterpret_cast<char*>(suffix), 8));
  auto written = write_new_file(
      temp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  if (!written) return std::unexpected(written.error());
  // The key is moved to its final name only if nothing is there yet, so a key placed first by
  // another process is never replaced.
  auto placed = place_without_replacing(temp, file);
  if (!placed) return std::unexpected(placed.error());
  if (*placed == Placement::kCreated) return key;
  // Another process created the key first: use theirs.
  auto theirs = read_key(file);
  if (!theirs) return std::unexpected(theirs.error());
  // The key name was taken when placing, but the file was gone when read again.
  if (!*theirs) return std::unexpected("data-protection key vanished: " + file.string());
  return **theirs;
}

// Never creates a key: a new key could not open any blob sealed before, so a missing key is an
// error.
std::expected<Key, std::string> load_key(const fs::path& folder) {
  const fs::path file = folder / kKeyFileName;
  auto key = read_key(file);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected("no data-protection key at " + file.string());
  return **key;
}

std::expected<std::string, std::string> seal(const Key& key, std::string_view bytes) {
  // Example: 5 bytes give a 34-byte blob: byte 0 version, 1 to 12 nonce, 13 to 17 ciphertext, 18
  // to 33 tag. GCM adds no padding, so the ciphertext is as long as the input.
  std::string blob(1 + kNonceSize + bytes.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  // A fresh random nonce on every call, so sealing the same bytes twice gives different blobs.
  if (RAND_bytes(out + 1, kNonceSize) != 1) return std::unexpected("RAND_bytes failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Order matters: the update with a null output passes the version byte as associated data before
  // any ciphertext; the final call writes after the ciphertext already produced; the tag is then
  // written after the whole ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + 1 + kNonceSize + bytes.size()) != 1) {
    return std::unexpected("AES-256-GCM encryption failed");
  }
  return blob;
}

std::expected<std::string, std::string> open(const Key& key, std::string_view blob) {
  // 29 bytes is the minimum, which is a blob with empty ciphertext.
  if (blob.size() < 1 + kNonceSize + kTagSize) return std::unexpected("blob too short");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  if (in[0] != kVersion) return std::unexpected("unknown blob version");
  // Example: a 34-byte blob gives text_size 5, with the tag starting at byte 18.
  const std::size_t text_size = blob.size() - 1 - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), in + 1 + kNonceSize + text_size, kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag must be set before the final call, which compares it and fails on any changed
  // byte of version, nonce, ciphertext or tag; on failure the partly decrypted text is dropped.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + 1 + kNonceSize, static_cast<int>(text_size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return std::unexpected("blob authentication failed");
  }
  return plain;
}

}  // namespace

std::expected<fs::path, std::string> user_protection_folder() {
  // An empty or relative XDG_DATA_HOME is ignored and HOME is tried.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "velkor";
  }
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "share" / "velkor";
  }
  return std::unexpected("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

fs::path protection_key_file(const fs::path& folder) { return folder / kKeyFileName; }

// Calls read_key_file directly to keep the bare reason; a missing key file reads as success, so it
// is not reported.
std::optional<KeyRefusal> refused_protection_key() {
  auto folder = user_protection_folder();
  // A folder that cannot be found is reported with the names of both variables in place of a file.
  if (!folder) return KeyRefusal{"$XDG_DATA_HOME, $HOME", folder.error()};
  const auto file = protection_key_file(*folder);
  auto key = read_key_file(file);
  if (key) return std::nullopt;
  return KeyRefusal{file, std::move(key.error().reason)};
}

std::expected<std::string, std::string> protect(std::string_view bytes,
                                                const fs::path& key_folder) {
  // May create the key folder and key as a side effect.
  auto key = load_or_create_key(key_folder);
  if (!key) return std::unexpected(key.error());
  return seal(*key, bytes);
}

std::expected<std::string, std::string> unprotect(std::string_view blob,
                                                  const fs::path& key_folder) {
  // Uses load_key, so opening a blob never creates a key.
  auto key = load_key(key_folder);
  if (!key) return std::unexpected(key.error());
  return open(*key, blob);
}

std::expected<std::string, std::string> protect(std::string_view bytes) {
  // Without a folder from the environment, nothing is sealed and no file is touched.
  auto folder = user_protection_folder();
  if (!folder) return std::unexpected(folder.error());
  return protect(bytes, *folder);
}

std::expected<std::string, std::string> unprotect(std::string_view blob) {
  auto folder = user_protection_folder();
  if (!folder) return std::unexpected(folder.error());
  return unprotect(blob, *folder);
}

}  // namespace velkor::os
