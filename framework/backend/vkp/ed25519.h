// Ed25519 (RFC 8032) keys, signatures and the public-key decoding check.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::vkp {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// A signing key: the 32-byte secret seed and its public key. The seed is overwritten with
// zeros when the key is destroyed or moved from.
class SigningKey {
 public:
  // Derives the key pair from a 32-byte seed.
  static std::expected<SigningKey, std::string> from_seed(std::string_view seed);
  // A new key from the operating system's cryptographic random source.
  static std::expected<SigningKey, std::string> generate();

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The 32 raw bytes of the public key.
  const std::string& public_key() const { return public_key_; }
  // The secret seed; valid while this key lives.
  std::string_view seed() const;
  // The 64-byte signature of `message`.
  std::expected<std::string, std::string> sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<unsigned char, kEd25519KeyBytes> seed_{};
  std::string public_key_;
};

// Decodes the point of a 32-byte public key as RFC 8032 section 5.1.3 does (the y coordinate
// below p, a square root for x, no x = 0 with the sign bit set). The error says which step
// failed.
std::expected<void, std::string> check_ed25519_point(std::string_view pubkey);

// True when `signature` (64 bytes) is a valid signature of `message` under `pubkey` (32 bytes)
// with the S half canonical (below the group order L).
bool verify_ed25519(std::string_view pubkey, std::string_view message, std::string_view signature);

}  // namespace velkor::vkp
