// Signatures, the payload key and the envelope against known answers computed with the openssl
// command line (and, for the GCM tag, the textbook GHASH over blocks that command line
// enciphers), never with the code under test.
#include "cloud/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <regex>

#include "core/base64.h"
#include "core/hex.h"
#include "testing/openssl_cli.h"

namespace velkor::cloud {
namespace {

using velkor::test::last_field;
using velkor::test::run_openssl;

// Runs the openssl command on input, recording a non-fatal failure if it fails. It then returns an
// empty string, so the comparison that follows fails visibly.
std::string cli(const std::vector<std::string>& args, std::string_view input) {
  auto out = run_openssl(args, input);
  EXPECT_TRUE(out) << "openssl " << args.front();
  return out.value_or("");
}

// The key goes as hex through hexkey, so any bytes, including UTF-8, reach the MAC unchanged.
// last_field takes the MAC from the command's output line.
std::string hmac_cli(std::string_view key, std::string_view message) {
  return last_field(cli({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + core::hex_encode(key),
                         "HMAC"},
                        message));
}

// AES-256 of one 16-byte block.
std::string aes_block(std::string_view key, std::string_view block) {
  // ECB without padding on one 16-byte block yields the bare block cipher E_K(block), which GCM's
  // H and tag mask need.
  return cli({"enc", "-aes-256-ecb", "-K", core::hex_encode(key), "-nopad"}, block);
}

// Multiplication in GF(2^128) as GCM defines it (bit 0 is the high bit of byte 0).
std::array<std::uint64_t, 2> gf_mul(std::array<std::uint64_t, 2> x, std::array<std::uint64_t, 2> y) {
  // Shift-and-add: walks x from its bit 0 (top bit of x[0]), adding v whenever that bit is set. v
  // is then multiplied by the variable through a right shift, folding in the GCM reduction
  // constant when a bit drops off the low end.
  std::array<std::uint64_t, 2> z{0, 0};
  std::array<std::uint64_t, 2> v = y;
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t word = i < 64 ? x[0] : x[1];
    if ((word >> (63 - (i % 64))) & 1) {
      z[0] ^= v[0];
      z[1] ^= v[1];
    }
    const bool low = v[1] & 1;
    v[1] = (v[1] >> 1) | (v[0] << 63);
    v[0] >>= 1;
    if (low) v[0] ^= 0xe100000000000000ULL;
  }
  return z;
}

// Packs 16 bytes big-endian into two words; store_block is its inverse.
std::array<std::uint64_t, 2> load(std::string_view block16) {
  std::array<std::uint64_t, 2> out{0, 0};
  for (int i = 0; i < 16; ++i) {
    out[i / 8] = (out[i / 8] << 8) | static_cast<unsigned char>(block16[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string store_block(std::array<std::uint64_t, 2> v) {
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>((v[i / 8] >> (8 * (7 - i % 8))) & 0xff);
  }
  return out;
}

// GHASH over the ciphertext (no associated data) and the lengths block.
std::string ghash(std::string_view h_block, std::string_view cipher) {
  // Each block is zero-padded to 16 bytes, XORed into y and multiplied by H. The final block holds
  // a zero associated-data length and the ciphertext length in bits, e.g. 10 bytes give 80.
  const auto h = load(h_block);
  std::array<std::uint64_t, 2> y{0, 0};
  auto absorb = [&](std::string block) {
    block.resize(16, '\0');
    const auto b = load(block);
    y = gf_mul({y[0] ^ b[0], y[1] ^ b[1]}, h);
  };
  for (std::size_t at = 0; at < cipher.size(); at += 16) absorb(std::string(cipher.substr(at, 16)));
  absorb(store_block({0, static_cast<std::uint64_t>(cipher.size()) * 8}));
  return store_block(y);
}

TEST(PlatformCrypto, SignatureDigestAndPayloadKeyMatchTheOpensslCommandLine) {
  const std::string sign_key = "sk-7f3a-示例";
  // Method, path, a time, a nonce and the body digest joined by newlines. With -r the digest is
  // the first 64 characters of the line.
  const std::string canonical = "POST\n/api/v1/console/ai/chat\n1700000000\n18bcfe5680012abcd\n" +
                                cli({"dgst", "-sha256", "-r"}, R"({"a":1})").substr(0, 64);
  EXPECT_EQ(hmac_sha256_hex(sign_key, canonical), hmac_cli(sign_key, canonical));
  // The empty body checks the digest of no input at all.
  for (std::string_view body : {std::string_view(""), std::string_view(R"({"enc":1,"payload":"x"})")}) {
    auto digest = cli({"dgst", "-sha256", "-r"}, body);
    EXPECT_EQ(sha256_hex(body), digest.substr(0, 64)) << body;
  }
  const std::string key = derive_payload_key(sign_key, "vk1");
  EXPECT_EQ(key.size(), kPayloadKeyBytes);
  EXPECT_EQ(core::hex_encode(key), hmac_cli(sign_key, "vk1"));
}

TEST(PlatformCrypto, EnvelopeMatchesTheKnownAnswer) {
  const std::string key = derive_payload_key("sk-known-answer", "vk1");
  // A fixed nonce makes the sealed text deterministic, so it can be compared byte for byte.
  const std::string nonce = *core::hex_decode("000102030405060708090a0b");
  for (std::string_view plain :
       {std::string_view(R"({"max_tokens":0,"messages":[{"content":"你好","role":"user"}]})"),
        std::string_view(""), std::string_view("sixteen bytes!!!")}) {
    SCOPED_TRACE(plain);
    // Counter mode from the block after J0 = nonce || 00000001.
    const std::string cipher = cli({"enc", "-aes-256-ctr", "-K", core::hex_encode(key), "-iv",
                                    core::hex_encode(nonce) + "00000002"},
                                   plain);
    ASSERT_EQ(cipher.size(), plain.size());
    // H is E_K of the all-zero block.
    const std::string h = aes_block(key, std::string(16, '\0'));
    const std::string ej0 = aes_block(key, nonce + std::string("\0\0\0\1", 4));
    const std::string s = ghash(h, cipher);
    std::string tag(16, '\0');
    // The tag is E_K(J0) XOR GHASH.
    for (std::size_t i = 0; i < 16; ++i) tag[i] = static_cast<char>(ej0[i] ^ s[i]);
    // -A keeps the Base64 on one line; the trailing newline the command adds is stripped next.
    auto base64 = cli({"base64", "-A"}, nonce + cipher + tag);
    while (!base64.empty() && base64.back() == '\n') base64.pop_back();

    const auto sealed = seal_platform_payload(key, plain, nonce);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, base64);
    EXPECT_EQ(open_platform_payload(key, base64), std::string(plain));
  }
}

TEST(PlatformCrypto, OpeningRefusesWhatItCannotTrust) {
  const std::string key(32, 'k');
  // 10 bytes plus 28 give 38 decoded bytes, and 38 mod 3 = 2 leaves one "=".
  const auto sealed = *seal_platform_payload(key, "secret txt");  // 38 bytes: one "="
  std::string flipped = *core::base64_decode(sealed);
  // The last decoded byte belongs to the tag, so flipping its low bit must fail verification.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  const struct {
    const char* name;
    std::string key;
    std::string text;
  } cases[] = {
      {"round trip control", key, sealed},
      {"other key", std::string(32, 'x'), sealed},
      {"short key", std::string(31, 'k'), sealed},
      {"changed tag", key, core::base64_encode(flipped)},
      {"no padding", key, sealed.substr(0, sealed.find('='))},
      {"white space", key, " " + sealed},
      {"shorter than a nonce", key, core::base64_encode("12345678901")},
      {"nonce without tag", key, core::base64_encode("123456789012")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_platform_payload(c.key, c.text);
    // Only the control case may open; every other case must be refused.
    EXPECT_EQ(opened.has_value(), std::string_view(c.name) == "round trip control");
  }
  // A 16-byte key is refused by sealing as well.
  EXPECT_FALSE(seal_platform_payload(std::string(16, 'k'), "x"));
  // Fresh nonces: sealing twice gives two texts.
  EXPECT_NE(*seal_platform_payload(key, "x"), *seal_platform_payload(key, "x"));
}

TEST(PlatformCrypto, RequestNonceIsTimeThenRandomInBareHex) {
  // The regex lets the random part be "0" or one to eight hex digits without a leading zero.
  const std::string nonce = request_nonce(0x18bcfe56800);
  EXPECT_TRUE(nonce.starts_with("18bcfe56800")) << nonce;
  EXPECT_TRUE(std::regex_match(nonce, std::regex("18bcfe56800(0|[1-9a-f][0-9a-f]{0,7})"))) << nonce;
  // Same time, so only the random part can set the two apart; an equal draw has a chance of 1 in
  // 2^32.
  EXPECT_NE(request_nonce(1), request_nonce(1));
}

}  // namespace
}  // namespace velkor::cloud
