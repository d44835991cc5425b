// The cryptography of the cloud platform protocol: request signatures, the payload key that a
// session's signing key derives, and the sealed envelopes of request and reply bodies.
//
// Envelope text: standard padded Base64 of a 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag (no associated data).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::cloud {

inline constexpr std::size_t kPayloadKeyBytes = 32;
inline constexpr std::size_t kPayloadNonceBytes = 12;

// Lowercase hexadecimal HMAC-SHA256 of `message` under `key`, two digits per byte.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The 32-byte payload key of a session: HMAC-SHA256 under the signing key's text over the
// deployment's three-byte label.
std::string derive_payload_key(std::string_view sign_key, std::string_view label);

// Seals `plaintext` under a fresh random nonce. Fails unless the key has 32 bytes, or when the
// random source or the cipher fails.
std::expected<std::string, std::string> seal_platform_payload(std::string_view key,
                                                              std::string_view plaintext);
// The same with the nonce given (12 bytes); for known-answer checks.
std::expected<std::string, std::string> seal_platform_payload(std::string_view key,
                                                              std::string_view plaintext,
                                                              std::string_view nonce);

// Opens an envelope text. Fails on Base64 that is not canonical and padded, a decoded text
// shorter than the nonce, a key that is not 32 bytes, or a tag that does not verify.
std::expected<std::string, std::string> open_platform_payload(std::string_view key,
                                                              std::string_view sealed);

// A request nonce: lowercase hexadecimal of `now_ms`, then of a fresh random 32-bit number,
// both without leading zeros.
std::string request_nonce(std::int64_t now_ms);

}  // namespace velkor::cloud
