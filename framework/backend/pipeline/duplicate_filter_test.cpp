#include "pipeline/duplicate_filter.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/event_digest.h"

namespace velkor::pipeline {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000;

DigestKey counting_key() {
  DigestKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The 16 output bytes: lo then hi, each little-endian.
std::vector<std::uint8_t> bytes_of(const EventDigest& digest) {
  std::vector<std::uint8_t> out;
  for (const std::uint64_t word : {digest.lo, digest.hi}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return out;
}

// OpenSSL's SipHash-2-4 with a 16-byte output.
std::vector<std::uint8_t> openssl_siphash128(const DigestKey& key, const std::string& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  std::vector<std::uint8_t> out(16);
  std::size_t written = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok && written == 16)
      << "OpenSSL's SipHash failed for a message of " << message.size() << " bytes";
  return out;
}

TEST(EventDigest, IsSipHash128) {
  const DigestKey key = counting_key();
  // The reference vector for the empty message under the key 00 01 … 0f.
  EXPECT_EQ(bytes_of(siphash128(key, "")),
            (std::vector<std::uint8_t>{0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6,
                                       0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}));
  // Every tail length, a few whole blocks, under two keys.
  DigestKey other = random_digest_key();
  for (const auto& k : {key, other}) {
    std::string message;
    for (int n = 0; n <= 40; ++n) {
      EXPECT_EQ(bytes_of(siphash128(k, message)), openssl_siphash128(k, message))
          << "message of " << n << " bytes";
      message.push_back(static_cast<char>(n * 37 + 5));
    }
  }
}

TEST(EventDigest, TellsPairsApartAndDependsOnTheKey) {
  const DigestKey key = counting_key();
  // Pairs whose plain concatenations are equal.
  EXPECT_NE(event_digest(key, "B1", "23"), event_digest(key, "B12", "3"));
  EXPECT_NE(event_digest(key, "", "B"), event_digest(key, "B", ""));
  EXPECT_EQ(event_digest(key, "B", "E1"), event_digest(key, "B", "E1"));
  const std::string long_id(1000, 'x');
  EXPECT_EQ(event_digest(key, "B", long_id), event_digest(key, "B", long_id));
  EXPECT_NE(event_digest(key, "B", long_id), event_digest(key, "B", long_id + "y"));
  EXPECT_NE(event_digest(key, "B", "E1"), event_digest(random_digest_key(), "B", "E1"));
  EXPECT_NE(random_digest_key(), random_digest_key());
}

TEST(DuplicateFilter, ARepeatIsRefusedWithinTheWindowAndAcceptedAfterIt) {
  struct Case {
    std::int64_t after_ms;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{0, false},
                                         {1, false},
                                         {599'000, false},
                                         {599'999, false},
                                         {600'000, true},
                                         {601'000, true},
                                         {3'600'000, true}}) {
    DuplicateFilter filter;
    ASSERT_TRUE(filter.first_sighting("B", "E1", kT0));
    EXPECT_EQ(filter.first_sighting("B", "E1", kT0 + c.after_ms), c.accepted)
        << "a repeat " << c.after_ms << " ms after the first sighting";
    // Neither another bot's nor another id is a repeat.
    EXPECT_TRUE(filter.first_sighting("B2", "E1", kT0 + c.after_ms));
    EXPECT_TRUE(filter.first_sighting("B", "E2", kT0 + c.after_ms));
  }
}

TEST(DuplicateFilter, ARepeatDoesNotExtendTheEntry) {
  DuplicateFilter filter;
  ASSERT_TRUE(filter.first_sighting("B", "E1", kT0));
  EXPECT_FALSE(filter.first_sighting("B", "E1", kT0 + 500'000));
  EXPECT_TRUE(filter.first_sighting("B", "E1", kT0 + 600'000));
  // Remembered again from then on.
  EXPECT_FALSE(filter.first_sighting("B", "E1", kT0 + 1'199'999));
}

TEST(DuplicateFilter, ExpiryTouchesOnlyTheEntriesThatExpired) {
  DuplicateFilter filter;
  // 3000 ids, more than one batch of sweep, then 5 a second later.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(filter.first_sighting("B", std::to_string(i), kT0));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(filter.first_sighting("B", "late" + std::to_string(i), kT0 + 1000));
  }
  ASSERT_EQ(filter.size(), 3005u);
  // Sightings so far expired nothing, and each looked at the front entry only.
  const std::size_t before = filter.entries_examined();
  EXPECT_EQ(before, 3004u);

  // Nothing expired: a sweep looks at one entry.
  EXPECT_EQ(filter.sweep(kT0 + 599'999), 0u);
  EXPECT_EQ(filter.entries_examined() - before, 1u);

  // The 3000 expire: a sweep looks at them and at the first live one, not at the other four.
  EXPECT_EQ(filter.sweep(kT0 + 600'000), 3000u);
  EXPECT_EQ(filter.entries_examined() - before, 1u + 3000u + 1u);
  EXPECT_EQ(filter.size(), 5u);

  // A sighting takes a few expired entries from the front itself, and nothing else.
  const std::size_t swept = filter.entries_examined();
  EXPECT_TRUE(filter.first_sighting("B", "new", kT0 + 601'000));
  EXPECT_EQ(filter.entries_examined() - swept, 5u);
  EXPECT_EQ(filter.size(), 1u);
}

// Against a plain map of id to expiry, over many windows, with tables that grow and entries that
// leave from the middle of probe runs.
TEST(DuplicateFilter, AgreesWithAPlainMapOverManyWindows) {
  DuplicateFilter filter;
  const std::size_t empty_slots = filter.index_slots();
  std::map<std::string, std::int64_t> expiry;  // the model
  std::mt19937_64 random(42);
  std::int64_t now = kT0;
  std::size_t refused = 0;
  std::size_t shrinks = 0;  // sweeps that gave slots back while entries were left
  for (int step = 0; step < 300'000; ++step) {
    // Dense stretches fill the tables; sparse ones let whole windows pass.
    const bool dense = (step / 50'000) % 2 == 0;
    now += static_cast<std::int64_t>(random() % (dense ? 4 : 4000));
    const std::string id = std::to_string(random() % 20'000);
    const auto it = expiry.find(id);
    const bool expected = it == expiry.end() || it->second <= now;
    if (expected) expiry[id] = now + kDuplicateWindowMs;
    ASSERT_EQ(filter.first_sighting("B", id, now), expected)
        << "step " << step << ", id " << id << ", now " << now;
    refused += expected ? 0 : 1;
    if (step % 10'000 == 0) {
      const std::size_t slots = filter.index_slots();
      filter.sweep(now);
      if (filter.index_slots() < slots && filter.size() > 0) ++shrinks;
    }
  }
  EXPECT_GT(refused, 10'000u);
  EXPECT_GT(shrinks, 0u) << "no sweep shrank the index while it held entries";
  filter.sweep(now + kDuplicateWindowMs);
  EXPECT_EQ(filter.size(), 0u);
  EXPECT_EQ(filter.index_slots(), empty_slots);
}

// A burst fills the index far beyond its usual level; once the burst has expired, the sweep gives
// the memory back, and every id still remembered stays remembered.
TEST(DuplicateFilter, TheIndexShrinksBackOnceABurstHasExpired) {
  DuplicateFilter filter(counting_key());
  const auto sight = [&filter](const std::string& prefix, int count, std::int64_t now) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(filter.first_sighting("B", prefix + std::to_string(i), now)) << prefix << i;
    }
  };
  constexpr int kLevel = 20'000;
  sight("level", kLevel, kT0);
  filter.sweep(kT0);
  const std::size_t before = filter.index_slots();

  sight("burst", 500'000, kT0 + 1000);
  const std::size_t peak = filter.index_slots();
  ASSERT_GT(peak, 16 * before) << "before the burst " << before;
  // Sighted while the burst is remembered: the level that stays once it has gone.
  sight("late", kLevel, kT0 + 300'000);

  // Nothing has expired yet: nothing shrinks.
  EXPECT_EQ(filter.sweep(kT0 + 599'999), 0u);
  EXPECT_EQ(filter.index_slots(), peak);

  EXPECT_EQ(filter.sweep(kT0 + 601'000), std::size_t{kLevel} + 500'000u);
  EXPECT_EQ(filter.size(), std::size_t{kLevel});
  const std::size_t after = filter.index_slots();
  EXPECT_LE(after, 2 * before) << "before the burst " << before << ", at its peak " << peak;

  // The ids sighted late are still remembered; those of the burst are not.
  for (int i = 0; i < kLevel; ++i) {
    ASSERT_FALSE(filter.first_sighting("B", "late" + std::to_string(i), kT0 + 601'000))
        << "late" << i << " was forgotten by the shrinking";
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(filter.first_sighting("B", "burst" + std::to_string(i), kT0 + 601'000));
  }
}

}  // namespace
}  // namespace velkor::pipeline
