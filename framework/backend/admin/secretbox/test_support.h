// Helpers for the sealing tests: temporary folders, environment variables, captured log
// records and AES-256-GCM values built with OpenSSL directly.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/secretbox/key.h"
#include "core/base64.h"
#include "core/log.h"
#include "gtest/gtest.h"
#include "testing/scoped.h"

namespace velkor::admin::secretbox::testing {

namespace fs = std::filesystem;

using velkor::test::TempDir;

// Sets (or, with none, unsets) an environment variable and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // std::getenv's pointer can be invalidated by the later setenv, so the old value is copied
    // into old_ first; an unset variable leaves old_ empty.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // With old_ empty the variable is unset again, so a variable that did not exist before the test
  // does not exist after it.
  ~EnvVar() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Records every log record while alive.
class LogCapture {
 public:
  // set_logger hands back the logger it replaces; keeping it lets the destructor reinstall it, so
  // nested captures must end in reverse order of creation.
  LogCapture() : logger_(std::make_shared<Recorder>()) { previous_ = log::set_logger(logger_); }
  ~LogCapture() { log::set_logger(previous_); }

  // Returns a copy taken under the lock, so callers can walk it while other threads keep logging.
  std::vector<log::Record> records() const {
    std::lock_guard lock(logger_->mutex);
    return logger_->records;
  }
  // Records of this level whose message is `message`.
  std::vector<log::Record> find(log::Level level, std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : records()) {
      if (r.level == level && r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  struct Recorder : log::Logger {
    // Accepts every level and target, so nothing is filtered out before log() is called.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
      std::lock_guard lock(mutex);
      records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<log::Record> records;
  };
  std::shared_ptr<Recorder> logger_;
  std::shared_ptr<log::Logger> previous_;
};

inline std::string field(const log::Record& r, std::string_view name) {
  for (auto& f : r.fields) {
    if (f.name == name) return f.value.to_string();
  }
  // Returns a marker instead of an empty string, so a missing field fails an equality check with
  // readable output.
  return "<missing>";
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // chmod runs; chmod sets the exact mode, unaffected by the umask.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission and setuid/setgid/sticky bits and drops the file-type bits, e.g. 0100600
  // becomes 0600.
  return st.st_mode & 07777;
}

inline std::string key_bytes(const SealingKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

inline SealingKey filled_key(std::uint8_t byte) {
  SealingKey key;
  key.fill(byte);
  return key;
}

// AES-256-GCM of `plain` under `key` and `nonce` with `aad` as associated data: ciphertext
// followed by the 16-byte tag.
inline std::string gcm_encrypt(const std::string& key, const std::string& nonce,
                               const std::string& plain, const std::string& aad = "") {
  // GCM ciphertext is as long as the plaintext, followed by the 16-byte tag.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The IV length is left at OpenSSL's GCM default of 12 bytes, so the nonce must be 12 bytes.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  if (!aad.empty()) {
    // A null output buffer makes this call feed associated data only.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
  }
  EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // Writes no bytes for GCM but must run before the tag can be read.
  EVP_EncryptFinal_ex(ctx, o + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A stored "aead:v1:" value.
inline std::string aead_value(const SealingKey& key, const std::string& nonce,
                              const std::string& plain) {
  // The stored layout is the prefix, then base64 of nonce, ciphertext and tag: a 12-byte nonce and
  // 5-byte plaintext give 33 bytes, hence 44 base64 characters.
  return "aead:v1:" + core::base64_encode(nonce + gcm_encrypt(key_bytes(key), nonce, plain));
}

}  // namespace velkor::admin::secretbox::testing
