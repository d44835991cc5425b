// SHA-256 digests and key ids.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velkor::vkp {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece (files are hashed in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The lower-case hex digest; the object cannot be fed afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The key id of a 32-byte Ed25519 public key: the first 8 bytes of its SHA-256 in lower-case
// hex (16 digits).
std::string key_id_for_pubkey(std::string_view pubkey);

}  // namespace velkor::vkp
