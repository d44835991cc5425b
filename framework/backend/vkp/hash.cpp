/*
 * Computes SHA-256 through OpenSSL's EVP digest calls and hex-encodes the digest. A key id is the
 * first 16 hex digits of the digest of the raw key bytes.
 */
#include "vkp/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/hex.h"

namespace velkor::vkp {

// Owns the EVP context and frees it with the Sha256; keeping it behind unique_ptr leaves OpenSSL
// types out of the header.
struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only allocation failure can make these fail; there is no way to go on without a digest.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) std::abort();
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::string key_id_for_pubkey(std::string_view pubkey) { return sha256_hex(pubkey).substr(0, 16); }

}  // namespace velkor::vkp
