/*
 * Implements the platform's cryptography on OpenSSL: HMAC-SHA256 and SHA-256 as lowercase hex, the
 * session payload key as a raw HMAC, AES-256-GCM sealing and opening of envelopes, and request
 * nonces. raw_hmac backs both the hex signature and the key derivation, so a payload key is the
 * unencoded form of what hmac_sha256_hex would print for the same key and label. The sealing
 * overload without a nonce draws 12 random bytes and hands them to the overload that takes one, so
 * both build the same layout: nonce, ciphertext, tag, all in Base64. Opening splits that layout
 * back apart and returns plaintext only when the tag verifies.
 */
#include "cloud/crypto.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "core/base64.h"
#include "core/hex.h"

namespace velkor::cloud {

namespace {

// The GCM tag length, used by both sealing and opening. A decoded envelope is 12 + n + 16 bytes,
// so a 10-byte plaintext gives 38 bytes.
constexpr std::size_t kTagBytes = 16;

// Reinterprets the view's characters as the unsigned bytes that OpenSSL's interfaces take, without
// copying.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string raw_hmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest size, 32 for SHA-256, so the result is always the raw 32-byte MAC.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Two hex digits per byte of the raw MAC, giving 64 characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return core::hex_encode(raw_hmac(key, message));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The raw 32 bytes, not hex, so the result is exactly kPayloadKeyBytes long and
// seal_platform_payload accepts it.
std::string derive_payload_key(std::string_view sign_key, std::string_view label) {
  return raw_hmac(sign_key, label);
}

std::expected<std::string, std::string> seal_platform_payload(std::string_view key,
                                                              std::string_view plaintext) {
  std::string nonce(kPayloadNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) !=
      1) {
    return std::unexpected("随机数生成失败");
  }
  return seal_platform_payload(key, plaintext, nonce);
}

std::expected<std::string, std::string> seal_platform_payload(std::string_view key,
                                                              std::string_view plaintext,
                                                              std::string_view nonce) {
  // Both lengths are checked before any cipher work, so a wrong size fails with its own text
  // rather than as a cipher failure.
  if (key.size() != kPayloadKeyBytes) return std::unexpected("加密钥长度不是 32 字节");
  if (nonce.size() != kPayloadNonceBytes) return std::unexpected("随机数长度不是 12 字节");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(nonce);
  // The buffer already holds the nonce and is sized to its final length, so the ciphertext is
  // written in place after the nonce and the tag fills the last 16 bytes.
  out.resize(nonce.size() + plaintext.size() + kTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + nonce.size();
  int len = 0;
  int tail = 0;
  // The chain stops at the first failing step, and a context that could not be allocated fails it
  // too. GCM's default IV length is 12 bytes, so the nonce is used without setting one. GCM's
  // final step writes nothing, which is why the tag lands right at cipher + plaintext.size().
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key),
                                bytes_of(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          cipher + plaintext.size()) == 1;
  if (!ok) return std::unexpected("AES-256-GCM 加密失败");
  return core::base64_encode(out);
}

std::expected<std::string, std::string> open_platform_payload(std::string_view key,
                                                              std::string_view sealed) {
  auto raw = core::base64_decode(sealed);
  if (!raw) return std::unexpected("密文不是有效的 Base64");
  // A decoded text shorter than a nonce is rejected before the key length is looked at. A text
  // long enough for a nonce but not for a tag fails the second length check further down.
  if (raw->size() < kPayloadNonceBytes) return std::unexpected("密文过短");
  if (key.size() != kPayloadKeyBytes) return std::unexpected("加密钥长度不是 32 字节");
  if (raw->size() < kPayloadNonceBytes + kTagBytes) return std::unexpected("密文过短");
  const std::string_view all(*raw);
  const auto nonce = all.substr(0, kPayloadNonceBytes);
  // The ciphertext is whatever lies between nonce and tag, e.g. 38 decoded bytes leave 38 - 12 -
  // 16 = 10.
  const auto cipher = all.substr(kPayloadNonceBytes, all.size() - kPayloadNonceBytes - kTagBytes);
  // Copied out because the tag-setting control takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagBytes));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  // The expected tag is set before the final step, and that step is what verifies it. A wrong key
  // and altered text therefore end in the same error.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key),
                                bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes_of(cipher), static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &tail) == 1;
  if (!ok) return std::unexpected("密文校验失败");
  // GCM output is as long as its input, so plain needs no trimming.
  return plain;
}

std::string request_nonce(std::int64_t now_ms) {
  std::uint32_t random = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
    // The time part keeps nonces of one client apart; a failed draw only weakens the rest.
    random = 0;
  }
  // {:x} prints without leading zeros or separator, e.g. time 0x18bcfe56800 and random 0x2abcd
  // give "18bcfe568002abcd".
  return fmt::format("{:x}{:x}", now_ms, random);
}

}  // namespace velkor::cloud
