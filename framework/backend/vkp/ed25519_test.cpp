/*
 * Checks the Ed25519 wrapper against the first RFC 8032 test vector, then checks what it refuses:
 * a signature whose S has L added, and public keys that do not decode. One test covers the SHA-256
 * helpers and the key id, and one checks that moving a key wipes the source's seed.
 */
#include "vkp/ed25519.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "vkp/hash.h"

namespace velkor::vkp {
namespace {

// value() throws if the text is not valid hex, which fails the test binary when these constants
// are built.
std::string unhex(std::string_view text) { return core::hex_decode(text).value(); }

// RFC 8032 section 7.1, test 1 (empty message).
const std::string kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic =
    unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSignature = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b");

TEST(HashTest, DigestAndKeyId) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
  // The key id is the first 16 hex digits of the SHA-256 of the raw 32-byte public key.
  EXPECT_EQ(key_id_for_pubkey(kPublic), sha256_hex(kPublic).substr(0, 16));
  EXPECT_EQ(key_id_for_pubkey(kPublic).size(), 16u);
}

TEST(Ed25519Test, MatchesPublishedVector) {
  auto key = SigningKey::from_seed(kSeed);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key(), kPublic);
  EXPECT_EQ(key->sign("").value(), kSignature);
  EXPECT_TRUE(verify_ed25519(kPublic, "", kSignature));
  EXPECT_FALSE(verify_ed25519(kPublic, "x", kSignature));
}

TEST(Ed25519Test, RefusesSignatureWithNonCanonicalS) {
  // S + L is the same scalar modulo L: a second encoding of one signature.
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                               0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string forged = kSignature;
  // L is added to bytes 32..63, the S half, one byte at a time with carry. A final carry of 0
  // shows that S + L still fits in 32 bytes, so the refusal comes from S being at least L and not
  // from a length mismatch.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(forged[32 + i]) + kOrder[i] + carry;
    forged[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_ed25519(kPublic, "", forged));
}

TEST(Ed25519Test, PointDecoding) {
  // Builds a little-endian y encoding from its lowest and highest bytes; a top byte of 0x80 sets
  // the sign bit of x.
  auto y = [](unsigned char low, unsigned char top) {
    std::string bytes(32, '\0');
    bytes[0] = static_cast<char>(low);
    bytes[31] = static_cast<char>(top);
    return bytes;
  };
  std::string p(32, '\xff');  // 2^255 - 19, little-endian
  p[0] = '\xed';
  p[31] = '\x7f';
  EXPECT_TRUE(check_ed25519_point(kPublic));
  // y = 3 has a square root for x, so it decodes.
  EXPECT_TRUE(check_ed25519_point(y(3, 0)));
  EXPECT_TRUE(check_ed25519_point(y(1, 0)));      // the neutral element
  EXPECT_FALSE(check_ed25519_point(y(2, 0)));     // no x for y = 2
  EXPECT_FALSE(check_ed25519_point(y(1, 0x80)));  // x = 0 with the sign bit set
  EXPECT_FALSE(check_ed25519_point(p));           // y not below p
  EXPECT_FALSE(check_ed25519_point("short"));
  // The same undecodable key makes verify_ed25519 return false before OpenSSL is called.
  EXPECT_FALSE(verify_ed25519(y(2, 0), "", kSignature));
}

TEST(Ed25519Test, MovedFromKeyHoldsNoSeed) {
  auto key = SigningKey::from_seed(kSeed);
  ASSERT_TRUE(key);
  SigningKey moved = std::move(*key);
  EXPECT_EQ(moved.seed(), kSeed);
  // The moved-from key's seed reads as 32 zero bytes, wiped by the move constructor.
  EXPECT_EQ(key->seed(), std::string(32, '\0'));
}

}  // namespace
}  // namespace velkor::vkp
