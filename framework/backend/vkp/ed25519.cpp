/*
 * Wraps OpenSSL's Ed25519 for key derivation, signing and verification, and adds two checks that
 * verification runs before OpenSSL sees the input: the S half of the signature must be below the
 * group order, and the public key must decode to a curve point. SigningKey keeps only the raw seed
 * and the public key, and each sign call rebuilds an OpenSSL key from the seed and frees it on
 * return. openssl_error turns OpenSSL failures into text and empties OpenSSL's error queue, so a
 * later failure does not report an older error. The point check does its field arithmetic on
 * OpenSSL BIGNUMs through the Field helper.
 */
#include "vkp/ed25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace velkor::vkp {
namespace {

// Reinterprets the view's own bytes for OpenSSL calls without copying them, so the viewed string
// must outlive the call.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reports the oldest queued error code and then clears the whole queue, so the text belongs to the
// call that just failed; with an empty queue the text reads "unknown error".
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr unsigned char kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S is little-endian, so the loop starts at byte 31, the most significant, and the first differing
// byte decides: a top byte of 0x11 against L's 0x10 means S > L at once. Equality returns false
// because S = L is not canonical either.
bool scalar_below_order(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // equal to L
}

// Field arithmetic modulo p = 2^255 - 19 for the decoding check.
class Field {
 public:
  // p is built as 2^255 by setting bit 255 and then subtracting 19.
  Field() : ctx_(BN_CTX_new()) {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    BIGNUM* d = nullptr;  // d = -121665/121666 mod p
    BN_dec2bn(&d, "37095705934669439343138083508754565189542113879843219016388785533085940283555");
    d_.reset(d);
  }

  struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;

  // Every temporary is owned by a unique_ptr, so each early return of the point check frees it.
  Bn make() const { return Bn(BN_new()); }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }
  BN_CTX* ctx() const { return ctx_.get(); }

 private:
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_{BN_new()};
  Bn d_;
};

}  // namespace

// OpenSSL derives the public key from the seed. pub_len is checked as well, so a short write is
// reported as an error and a truncated key is never stored.
std::expected<SigningKey, std::string> SigningKey::from_seed(std::string_view seed) {
  if (seed.size() != kEd25519KeyBytes) return std::unexpected("seed must be 32 bytes");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
  if (!pkey) return std::unexpected(openssl_error("Ed25519 key"));
  unsigned char pub[kEd25519KeyBytes];
  std::size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1 || pub_len != sizeof pub) {
    return std::unexpected(openssl_error("Ed25519 public key"));
  }
  SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  key.public_key_.assign(reinterpret_cast<const char*>(pub), pub_len);
  return key;
}

// The local copy of the seed is wiped after from_seed, whether or not that call succeeded; the
// returned key holds its own copy.
std::expected<SigningKey, std::string> SigningKey::generate() {
  std::array<unsigned char, kEd25519KeyBytes> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::unexpected(openssl_error("random seed"));
  }
  auto key = from_seed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

// The array is copied and then the source is wiped, so a moved-from key holds 32 zero bytes
// instead of a second copy of the secret.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), public_key_(std::move(other.public_key_)) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this check, a self-move would copy the seed onto itself and then wipe it.
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = std::move(other.public_key_);
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::string_view SigningKey::seed() const {
  return std::string_view(reinterpret_cast<const char*>(seed_.data()), seed_.size());
}

// OpenSSL's Ed25519 takes no digest and supports only one-shot EVP_DigestSign. That is why the
// init call passes a null digest and no update calls follow.
std::expected<std::string, std::string> SigningKey::sign(std::string_view message) const {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(openssl_error("Ed25519 sign"));
  }
  // The buffer is sized up front and the written length is checked afterwards, so any output other
  // than 64 bytes counts as an error.
  std::string signature(kEd25519SignatureBytes, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes_of(message), message.size()) != 1 ||
      length != kEd25519SignatureBytes) {
    return std::unexpected(openssl_error("Ed25519 sign"));
  }
  return signature;
}

std::expected<void, std::string> check_ed25519_point(std::string_view pubkey) {
  if (pubkey.size() != kEd25519KeyBytes) return std::unexpected("public key must be 32 bytes");
  const Field f;
  BN_CTX* ctx = f.ctx();
  unsigned char y_bytes[kEd25519KeyBytes];
  std::copy(pubkey.begin(), pubkey.end(), y_bytes);
  // The top bit of byte 31 carries the sign of x. It is read and then cleared, so only the 255-bit
  // y remains.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  auto y = f.make(), y2 = f.make(), u = f.make(), v = f.make(), t = f.make(), x = f.make(),
       e = f.make(), vx2 = f.make(), neg_u = f.make(), one = f.make();
  BN_lebin2bn(y_bytes, sizeof y_bytes, y.get());
  // A y of p or more would be a second encoding of a smaller value, so it is refused before any
  // arithmetic.
  if (BN_cmp(y.get(), f.p()) >= 0) {
    return std::unexpected("point decompression failed: y coordinate is not below p");
  }
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), f.p(), ctx);
  BN_mod_sub(u.get(), y2.get(), one.get(), f.p(), ctx);  // u = y^2 - 1
  BN_mod_mul(v.get(), f.d(), y2.get(), f.p(), ctx);      // v = d y^2 + 1
  BN_mod_add(v.get(), v.get(), one.get(), f.p(), ctx);
  // x = u v^3 (u v^7)^((p-5)/8)
  BN_copy(e.get(), f.p());
  // (p-5)/8 comes from subtracting 5 and shifting right by 3: (2^255 - 24) / 8 = 2^252 - 3.
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);
  auto v3 = f.make(), v7 = f.make();
  // v^3 is computed as v^2·v and v^7 as (v^3)^2·v, with t reused as scratch.
  BN_mod_sqr(t.get(), v.get(), f.p(), ctx);
  BN_mod_mul(v3.get(), t.get(), v.get(), f.p(), ctx);
  BN_mod_sqr(t.get(), v3.get(), f.p(), ctx);
  BN_mod_mul(v7.get(), t.get(), v.get(), f.p(), ctx);
  BN_mod_mul(t.get(), u.get(), v7.get(), f.p(), ctx);
  BN_mod_exp(t.get(), t.get(), e.get(), f.p(), ctx);
  BN_mod_mul(x.get(), u.get(), v3.get(), f.p(), ctx);
  BN_mod_mul(x.get(), x.get(), t.get(), f.p(), ctx);
  // v x^2 must be u (x is a root) or -u (x times sqrt(-1) is a root).
  BN_mod_sqr(vx2.get(), x.get(), f.p(), ctx);
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), f.p(), ctx);
  // neg_u = p - u mod p. This is 0 when u is 0 (y = 1 or y = p - 1), so in that case both
  // comparisons test against 0.
  BN_mod_sub(neg_u.get(), f.p(), u.get(), f.p(), ctx);
  // When vx2 equals -u, the candidate is off by a factor of sqrt(-1). A root still exists, so the
  // key is accepted without computing that root.
  if (BN_cmp(vx2.get(), u.get()) != 0 && BN_cmp(vx2.get(), neg_u.get()) != 0) {
    return std::unexpected("point decompression failed: not a point on the curve");
  }
  // x is 0 only when u is 0, as for y = 1. Zero has no negative, so a set sign bit is a
  // non-canonical encoding.
  if (BN_is_zero(x.get()) && x_sign) {
    return std::unexpected("point decompression failed: x is 0 with the sign bit set");
  }
  return {};
}

bool verify_ed25519(std::string_view pubkey, std::string_view message, std::string_view signature) {
  // Length failures return false with no reason given, like every other failure in this function.
  if (pubkey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  // Bytes 32..63 of the signature hold S. This cheap check runs before the point decoding and the
  // OpenSSL call.
  if (!scalar_below_order(bytes_of(signature) + 32)) return false;
  if (!check_ed25519_point(pubkey)) return false;
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(pubkey), pubkey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    // The queue is cleared on both exits, so a refused signature leaves no errors behind for a
    // later openssl_error to report.
    ERR_clear_error();
    return false;
  }
  const bool ok = EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                                   bytes_of(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace velkor::vkp
