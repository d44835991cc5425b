/*
 * Tests seal_value and open_sealed_value against real data protection and sealing-key loading,
 * confined to a temporary folder. The fixture points XDG_DATA_HOME and the sealing key path there
 * and puts the 0x42 key, hex-encoded, in VELKOR_SECRETBOX_KEY. Tests build stored forms by hand
 * with test helpers or write fixed vectors, then check what opens. They also check that sealing
 * fails rather than storing clear text.
 */
#include "secretbox/sealed_value.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/hex.h"
#include "secretbox/key_slot.h"
#include "testing/secretbox_test_support.h"

namespace velkor::secretbox {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::key_bytes;

const SealingKey kSealingKey = test::filled_key(0x42);
const std::string kNonce = "fixed-nonce!";  // 12 bytes

// Data protection keeps its key under $XDG_DATA_HOME/velkor; the sealing key comes from the
// environment.
class SealedValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sealing_key_path(dir_.path() / "db" / "secretbox.key");
    // The file data protection keeps its key in under the temporary XDG_DATA_HOME; tests check its
    // mode or write it themselves.
    protection_key_ = dir_.path() / "xdg" / "velkor" / "data-protection.key";
  }

  test::TempDir dir_;
  test::ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  test::ScopedEnv env_key_{"VELKOR_SECRETBOX_KEY", core::hex_encode(key_bytes(kSealingKey))};
  fs::path protection_key_;
};

// Every value is long or holds a character outside the Base64 alphabet, so finding it in the
// stored text can only mean it was stored in the clear.
TEST_F(SealedValueTest, SealedValuesOpenToTheSameText) {
  for (const std::string& value :
       {"!"s, "access-token-123"s, "{\"app_secret\":\"s3cr3t\",\"sandbox\":true}"s, "凭证密钥"s,
        std::string(4096, 'z')}) {
    auto stored = seal_value(value);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(stored->starts_with("dpapi:v1:")) << *stored;
    // Each value is searched for in the stored text; finding it would mean it was stored in the
    // clear.
    EXPECT_EQ(stored->find(value), std::string::npos);
    EXPECT_EQ(open_sealed_value(*stored), value);
  }
  // The first seal created the protection key file, readable by its owner only.
  EXPECT_EQ(test::mode_bits(protection_key_), 0600);
}

TEST_F(SealedValueTest, EmptyValueIsStoredEmptyAndReadsAsNone) {
  EXPECT_EQ(seal_value(""), "");
  EXPECT_EQ(open_sealed_value(""), std::nullopt);
  EXPECT_FALSE(fs::exists(protection_key_));
}

TEST_F(SealedValueTest, StoredFormsOpen) {
  // A data-protection blob built by hand: version 1, nonce, ciphertext and tag, the version
  // byte as associated data.
  const std::string protection_key(32, '\x24');
  test::write_key_file(protection_key_, protection_key);
  // Builds a protected blob the way os::unprotect reads it: version byte 0x01, then the nonce,
  // then ciphertext and tag, with the version byte as associated data.
  auto protected_value = [&](const std::string& plain) {
    return "dpapi:v1:" +
           core::base64_encode("\x01"s + kNonce +
                               test::gcm_encrypt(protection_key, kNonce, plain, "\x01"s));
  };
  const std::string aead = test::aead_value(kSealingKey, kNonce, "hello 世界");
  // Drops the 8-character "aead:v1:" prefix and decodes the blob; the next line flips one bit of
  // the tag's last byte.
  std::string aead_bad_tag = *core::base64_decode(aead.substr(8));
  aead_bad_tag.back() ^= 1;

  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"protected", protected_value("token-abc"), "token-abc"},
      {"protected, changed byte",
       [&] {
         std::string v = protected_value("token-abc");
         // Index 20 falls in the Base64 after the 9-character prefix; any other character there
         // changes a blob byte, so the tag no longer matches.
         v[20] = v[20] == 'A' ? 'B' : 'A';
         return v;
       }(),
       std::nullopt},
      {"protected, not Base64", "dpapi:v1:not base64!", std::nullopt},
      {"protected, nothing after prefix", "dpapi:v1:", std::nullopt},
      {"protected, opens to empty", protected_value(""), std::nullopt},
      {"protected, not UTF-8", protected_value("\xff\xfe"), std::nullopt},
      {"aead", aead, "hello 世界"},
      {"aead, fixed vector",
       "aead:v1:" +
           core::base64_encode(kNonce + test::gcm_encrypt(key_bytes(kSealingKey), kNonce, "abc")),
       "abc"},
      {"aead, bad tag", "aead:v1:" + core::base64_encode(aead_bad_tag), std::nullopt},
      {"aead, 11 bytes", "aead:v1:" + core::base64_encode(std::string(11, 'n')), std::nullopt},
      {"aead, nonce only", "aead:v1:" + core::base64_encode(kNonce), std::nullopt},
      {"aead, non-canonical Base64", aead.substr(0, aead.size() - 1) + " ", std::nullopt},
      {"aead, other key", test::aead_value(test::filled_key(7), kNonce, "x"), std::nullopt},
      {"aead, opens to empty", test::aead_value(kSealingKey, kNonce, ""), std::nullopt},
      {"aead, not UTF-8", test::aead_value(kSealingKey, kNonce, "\xc0\xaf"), std::nullopt},
      {"plain", "plain:v1:old secret", "old secret"},
      {"plain, empty", "plain:v1:", std::nullopt},
      {"plain, prefix inside", "plain:v1:dpapi:v1:x", "dpapi:v1:x"},
      {"legacy", "legacy-secret", "legacy-secret"},
      {"legacy, upper-case prefix", "DPAPI:v1:abc", "DPAPI:v1:abc"},
      {"legacy, prefix without colon", "plain:v1", "plain:v1"},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_sealed_value(c.raw), c.want) << c.name;
  }
}

// Written out once, computed with an independent AES-GCM implementation, so the value layout
// (nonce first, tag last, associated data) cannot drift together with the helpers above.
TEST_F(SealedValueTest, WrittenOutVectorsOpen) {
  // Opens under kSealingKey, which the fixture put in the environment.
  EXPECT_EQ(open_sealed_value("aead:v1:Zml4ZWQtbm9uY2UhjcA+G0U+yinzKDIWfrcDAaAhsw=="), "abc");

  // Written before the open, since that key of 32 0x24 bytes is the one StoredFormsOpen uses too.
  test::write_key_file(protection_key_, std::string(32, '\x24'));
  EXPECT_EQ(open_sealed_value("dpapi:v1:AWZpeGVkLW5vbmNlIeh/m15KouhHIcYfHnBUdZ3X2rksEPFBkbA="),
            "token-abc");
}

TEST_F(SealedValueTest, WrongSealingKeyReadsAsNone) {
  const std::string stored = test::aead_value(kSealingKey, kNonce, "secret");
  // The value was sealed under the 0x42 key; the environment now holds 0x43, and the key path is
  // set again as in SetUp.
  env_key_.set(core::hex_encode(key_bytes(test::filled_key(0x43))));
  set_sealing_key_path(dir_.path() / "db" / "secretbox.key");
  EXPECT_EQ(open_sealed_value(stored), std::nullopt);
}

TEST_F(SealedValueTest, SealingFailureIsReportedNotStoredInClear) {
  // A protection key file with mode 0644 is refused, so seal_value has no key to seal with.
  test::write_key_file(protection_key_, std::string(32, 'k'), 0644);  // refused: readable by all
  auto stored = seal_value("app-secret");
  ASSERT_FALSE(stored.has_value());
  // The error text must not carry the secret it failed to seal.
  EXPECT_EQ(stored.error().find("app-secret"), std::string::npos);
}

TEST_F(SealedValueTest, ProtectedValuesNeedTheSameUserKey) {
  auto stored = seal_value("token");
  ASSERT_TRUE(stored.has_value());
  // Another XDG_DATA_HOME means another protection key, so the stored blob cannot be opened.
  test::ScopedEnv other_user{"XDG_DATA_HOME", (dir_.path() / "other").string()};
  EXPECT_EQ(open_sealed_value(*stored), std::nullopt);
}

}  // namespace
}  // namespace velkor::secretbox
