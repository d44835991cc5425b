// A fixed-size stand-in for an event's (bot id, event id) pair: SipHash-2-4 with a 128-bit
// output under a secret key. Two different pairs share a digest with a chance of about 2^-128
// per pair of pairs, and without the key nobody can choose ids that collide.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velkor::pipeline {

struct EventDigest {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  friend bool operator==(const EventDigest&, const EventDigest&) = default;
};

// The SipHash key: 16 bytes.
using DigestKey = std::array<std::uint8_t, 16>;

// A key from the system's random source, different in every process.
DigestKey random_digest_key();

// SipHash-2-4 of `message` under `key` with the 128-bit output: lo holds output bytes 0-7, hi
// bytes 8-15, each read little-endian.
EventDigest siphash128(const DigestKey& key, std::string_view message);

// The digest of the pair: the bot id's length (8 bytes, little-endian), the bot id, then the
// event id, so that no two pairs give the same message.
EventDigest event_digest(const DigestKey& key, std::string_view bot_id, std::string_view id);

}  // namespace velkor::pipeline
