/*
 * Opens stored setting values by their prefix and seals new ones with the per-user data
 * protection. open_sealed_value passes the value through open_any, which picks the protected
 * reader (Base64, then os::unprotect), the AEAD reader (AES-256-GCM under the sealing key), the
 * plain reader, or the text as it is. It then rejects an empty or non-UTF-8 result. seal_value
 * writes only the protected form.
 */
#include "secretbox/sealed_value.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/base64.h"
#include "core/utf8.h"
#include "os/data_protection.h"
#include "secretbox/key_slot.h"

namespace velkor::secretbox {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::optional<std::string> open_protected(std::string_view encoded) {
  auto blob = core::base64_decode(encoded);
  if (!blob) return std::nullopt;
  auto plain = os::unprotect(*blob);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// The sealing key is loaded on each call; without one, every aead value reads as none.
std::optional<std::string> open_aead(std::string_view encoded) {
  auto key = load_sealing_key();
  if (!key) return std::nullopt;
  auto sealed = core::base64_decode(encoded);
  // Anything shorter than nonce and tag cannot authenticate.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  // The blob is nonce, ciphertext and tag, so a 40-byte blob holds 40 - 12 - 16 = 12 bytes of
  // ciphertext; exactly 28 bytes gives an empty text.
  const std::size_t text_size = sealed->size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  unsigned char tag[kTagSize];
  // The tag is the last kTagSize bytes, after the ciphertext.
  std::memcpy(tag, in + kNonceSize + text_size, kTagSize);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  // The first kNonceSize bytes are the IV, which is GCM's default length. No associated data is
  // passed. EVP_DecryptFinal_ex fails when the tag does not match, as with a changed byte or
  // another key, and then the decrypted bytes in plain are dropped.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> open_any(std::string_view raw) {
  // The prefixes are tested in turn and only one is stripped, so "plain:v1:dpapi:v1:x" opens to
  // "dpapi:v1:x", not reopened.
  if (raw.starts_with(kProtectedPrefix)) return open_protected(raw.substr(kProtectedPrefix.size()));
  if (raw.starts_with(kAeadPrefix)) return open_aead(raw.substr(kAeadPrefix.size()));
  if (raw.starts_with(kPlainPrefix)) return std::string(raw.substr(kPlainPrefix.size()));
  // Text with no known prefix, such as "DPAPI:v1:abc" or "plain:v1" without its colon, is returned
  // unchanged.
  return std::string(raw);
}

}  // namespace

bool is_sealed_form(std::string_view raw) {
  return raw.starts_with(kProtectedPrefix) || raw.starts_with(kAeadPrefix);
}

std::optional<std::string> open_sealed_value(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto plain = open_any(raw);
  // The same rule holds for every form, so an empty clear text or invalid UTF-8 reads as none
  // whatever the prefix.
  if (!plain || plain->empty() || !core::is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::expected<std::string, std::string> seal_value(std::string_view value) {
  // An empty value is stored as the empty text without calling data protection, so no protection
  // key file is created for it.
  if (value.empty()) return std::string();
  auto blob = os::protect(value);
  if (!blob) return std::unexpected(blob.error());
  return std::string(kProtectedPrefix) + core::base64_encode(*blob);
}

}  // namespace velkor::secretbox
