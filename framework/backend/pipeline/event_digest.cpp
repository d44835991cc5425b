/*
 * Computes keyed SipHash-2-4 digests with a 128-bit output and draws the keys for them. siphash128
 * starts SipState from words derived from the key, compresses each 8-byte little-endian block with
 * two rounds, then a final block holding the tail and the length, then runs four rounds per output
 * half. event_digest frames a (bot id, id) pair into one message before hashing it.
 */
#include "pipeline/event_digest.h"

#include <openssl/rand.h>

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velkor::pipeline {

namespace {

// Reads n bytes (0 to 8) little-endian, and bytes past n stay zero; an n of 0 reads nothing and
// gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  std::uint64_t finish(std::uint64_t mark) {
    v2 ^= mark;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

DigestKey random_digest_key() {
  DigestKey key;
  // Without a random source the process cannot do anything secret; it stops rather than run
  // with a key others could guess.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

EventDigest siphash128(const DigestKey& key, std::string_view message) {
  const std::uint64_t k0 = load_le(key.data(), 8);
  const std::uint64_t k1 = load_le(key.data() + 8, 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, (k1 ^ 0x646f72616e646f6dULL) ^ 0xee,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  const std::size_t size = message.size();
  // For 11 bytes, whole is 8: one block is compressed in the loop, and the last block holds bytes
  // 8-10 with 11 in its top byte (the length modulo 256). For 0 bytes, only that last block is
  // compressed.
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes + i, 8));
  s.compress(load_le(bytes + whole, size - whole) | (static_cast<std::uint64_t>(size) << 56));
  EventDigest digest;
  digest.lo = s.finish(0xee);
  // The second half continues from the state the first finish left, with a different marker in v1,
  // so it depends on that call having run first.
  s.v1 ^= 0xdd;
  for (int i = 0; i < 4; ++i) s.round();
  digest.hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return digest;
}

EventDigest event_digest(const DigestKey& key, std::string_view bot_id, std::string_view id) {
  // Ids are short: the message fits on the stack but for the rare long one.
  constexpr std::size_t kInline = 256;
  // The 8-byte length prefix keeps ("B1", "23") and ("B12", "3") apart, since their prefixes are 2
  // and 3.
  const std::size_t size = 8 + bot_id.size() + id.size();
  char inline_buffer[kInline];
  std::string heap_buffer;
  char* message = inline_buffer;
  if (size > kInline) {
    heap_buffer.resize(size);
    message = heap_buffer.data();
  }
  std::uint64_t length = bot_id.size();
  for (int i = 0; i < 8; ++i) message[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  // Empty views are skipped because memcpy with a null pointer is undefined even for zero bytes.
  if (!bot_id.empty()) std::memcpy(message + 8, bot_id.data(), bot_id.size());
  if (!id.empty()) std::memcpy(message + 8 + bot_id.size(), id.data(), id.size());
  return siphash128(key, std::string_view(message, size));
}

}  // namespace velkor::pipeline
