// Helpers for the sealing tests: files, keys and AES-256-GCM values built with OpenSSL
// directly, beside the shared temporary folder, environment variable and log capture.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "gtest/gtest.h"
#include "secretbox/key.h"
#include "testing/log_capture.h"
#include "testing/scoped.h"

namespace velkor::test {

namespace fs = std::filesystem;

// Writes a key file: `bytes`, readable by the owner alone unless `mode` says otherwise.
inline void write_key_file(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline std::string key_bytes(const secretbox::SealingKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

inline secretbox::SealingKey filled_key(std::uint8_t byte) {
  secretbox::SealingKey key;
  key.fill(byte);
  return key;
}

// AES-256-GCM of `plain` under `key` and `nonce` with `aad` as associated data: ciphertext
// followed by the 16-byte tag.
inline std::string gcm_encrypt(const std::string& key, const std::string& nonce,
                               const std::string& plain, const std::string& aad = "") {
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  if (!aad.empty()) {
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
  }
  EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A stored "aead:v1:" value.
inline std::string aead_value(const secretbox::SealingKey& key, const std::string& nonce,
                              const std::string& plain) {
  return "aead:v1:" + core::base64_encode(nonce + gcm_encrypt(key_bytes(key), nonce, plain));
}

}  // namespace velkor::test
