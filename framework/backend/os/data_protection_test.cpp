/*
 * Tests the per-user data protection against what it promises: round trips, a blob layout that
 * matches AES-256-GCM built directly with OpenSSL, private modes for the folder and key, rejection
 * of other keys and changed bytes, refusal of unusable key files while leaving them untouched, and
 * one shared key when first uses run at the same time. Each fixture test passes a fresh temporary
 * folder as key_folder. The checks that read the environment set XDG_DATA_HOME or HOME through
 * scoped overrides.
 */
#include "os/data_protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "os/file_replace.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// AES-256-GCM straight from OpenSSL, with the version byte as associated data.
std::string gcm_blob(const std::string& key, const std::string& nonce, const std::string& plain) {
  // GCM does not pad, so the ciphertext is as long as the plaintext.
  std::string ct(plain.size(), '\0');
  std::string tag(16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char version = 0x01;
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // The version byte goes in as associated data, in the same order seal uses.
  EVP_EncryptUpdate(ctx, nullptr, &len, &version, 1);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  // Same layout as seal: version, nonce, ciphertext, tag.
  return "\x01"s + nonce + ct + tag;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    // folder_ is <root>/share/velkor, so pointing XDG_DATA_HOME at <root>/share makes
    // user_protection_folder() name this same folder.
    folder_ = root_ / "share" / "velkor";
  }

  fs::path key_file() const { return folder_ / "data-protection.key"; }

  // Plants exact key bytes and mode, which lets a test give sizes and modes that protect would
  // never create.
  void plant_key(const std::string& bytes, mode_t mode) {
    fs::create_directories(folder_);
    ASSERT_TRUE(write_new_file(key_file(), bytes, mode).has_value());
  }

  velkor::test::TempDir dir_;
  fs::path root_;
  fs::path folder_;
};

TEST_F(DataProtectionTest, RoundTripsAnyBytes) {
  // The cases cover empty input, non-ASCII text, an embedded NUL and 0xff (kept because the
  // literals are std::string), and a 5000-byte value.
  for (const std::string& plain : {""s, "hello"s, "凭证 \x00\xff"s, std::string(5000, 'x')}) {
    auto blob = protect(plain, folder_);
    ASSERT_TRUE(blob.has_value()) << blob.error();
    // 29 bytes of overhead: "hello" gives 34.
    EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
    if (!plain.empty()) {
      // The plaintext must not appear anywhere in the blob.
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    EXPECT_EQ(unprotect(*blob, folder_), plain);
  }
}

TEST_F(DataProtectionTest, OpensAKnownBlobBuiltWithOpenSsl) {
  const std::string key(32, '\x42');
  plant_key(key, 0600);
  // A fixed 12-byte nonce makes the reference blob fully determined by the key and the text.
  const std::string nonce = "0123456789ab";
  EXPECT_EQ(unprotect(gcm_blob(key, nonce, "app secret"), folder_), "app secret");
}

TEST_F(DataProtectionTest, FirstUseCreatesPrivateFolderAndKey) {
  ASSERT_TRUE(protect("x", folder_).has_value());
  EXPECT_EQ(test::mode_bits(folder_), 0700);
  EXPECT_EQ(test::mode_bits(key_file()), 0600);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  // Only the key file is left, so the temporary file used to create it is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1);  // no temporary left
}

TEST_F(DataProtectionTest, RejectsOtherKeysAndChangedBytes) {
  auto blob = protect("token-123", folder_);
  ASSERT_TRUE(blob.has_value());

  fs::path other = root_ / "other";
  // Sealing once in "other" creates a second, different key there.
  ASSERT_TRUE(protect("warm-up", other).has_value());
  EXPECT_FALSE(unprotect(*blob, other).has_value());

  // Flips the lowest bit of every byte in turn (version, nonce, ciphertext and tag); each change
  // must fail authentication.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string bad = *blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotect(bad, folder_).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(unprotect(blob->substr(0, blob->size() - 1), folder_).has_value());
  // 28 bytes is one short of the 29-byte minimum.
  EXPECT_FALSE(unprotect(blob->substr(0, 28), folder_).has_value());
  EXPECT_FALSE(unprotect("", folder_).has_value());
}

TEST_F(DataProtectionTest, UnprotectNeverCreatesAKey) {
  // 40 bytes starting with 0x01 pass the layout checks, so the failure comes from the missing key,
  // and no key file may appear.
  EXPECT_FALSE(unprotect(std::string(40, '\x01'), folder_).has_value());
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(DataProtectionTest, ExistingKeyIsUsedAndNeverReplaced) {
  const std::string key(32, '\x07');
  plant_key(key, 0600);
  auto blob = protect("v", folder_);
  ASSERT_TRUE(blob.has_value());
  // The planted key bytes are unchanged after sealing.
  EXPECT_EQ(test::read_file(key_file()), key);
  // Opened by a reference build of the same key: the planted key was the one used.
  std::string nonce = blob->substr(1, 12);
  EXPECT_EQ(*blob, gcm_blob(key, nonce, "v"));
}

// An unusable key is kept as it is, and what start-up reports names the file and says why.
TEST_F(DataProtectionTest, UnusableKeyFileIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"short", std::string(31, 'k'), 0600, "has the wrong size (31 bytes, not 32)"},
      {"long", std::string(33, 'k'), 0600, "has the wrong size (33 bytes, not 32)"},
      {"readable by group", std::string(32, 'k'), 0640, "is accessible to other users (mode 0640)"},
      {"readable by all", std::string(32, 'k'), 0644, "is accessible to other users (mode 0644)"},
  };
  // Makes refused_protection_key() inspect folder_, so its report can be compared with protect's
  // error.
  velkor::test::ScopedEnv xdg("XDG_DATA_HOME", (root_ / "share").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    plant_key(c.bytes, c.mode);
    const auto refused = protect("v", folder_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "data-protection key " + key_file().string() + " " + c.reason);
    EXPECT_EQ(test::read_file(key_file()), c.bytes);
    // The mode is unchanged too, so a refused key is not repaired with chmod.
    EXPECT_EQ(test::mode_bits(key_file()), static_cast<int>(c.mode));
    const auto reported = refused_protection_key();
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->file, key_file());
    EXPECT_EQ(reported->reason, c.reason);
  }

  // Neither a link nor a FIFO at the key's name is followed or waited on.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } planted[] = {
      {"a link to a good key",
       [&] {
         // A valid key outside the folder: following the link would succeed, so only a refusal
         // passes.
         ASSERT_TRUE(write_new_file(root_ / "good.key", std::string(32, 'k'), 0600));
         fs::create_symlink(root_ / "good.key", key_file());
       },
       "is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0); },
       "is not a regular file"},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    fs::remove_all(folder_);
    fs::remove(root_ / "good.key");
    fs::create_directories(folder_);
    p.plant();
    EXPECT_FALSE(protect("v", folder_).has_value());
    const auto reported = refused_protection_key();
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->file, key_file());
    EXPECT_EQ(reported->reason, p.reason);
  }

  // Missing (made when first needed) or usable: nothing to report.
  fs::remove_all(folder_);
  // With the folder removed, the key is missing, and that is not a refusal.
  EXPECT_FALSE(refused_protection_key().has_value());
  ASSERT_TRUE(protect("v", folder_).has_value());
  EXPECT_FALSE(refused_protection_key().has_value());
}

TEST_F(DataProtectionTest, KeyFileOfAnotherUserIsRefused) {
  // Handing the file to uid 65534 with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  const std::string key(32, 'k');
  plant_key(key, 0600);
  ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(protect("v", folder_).has_value());
  EXPECT_EQ(test::read_file(key_file()), key);
}

// Four threads race to make the first key in a fresh folder, over ten rounds, to make collisions
// likely.
TEST_F(DataProtectionTest, ConcurrentFirstUsesShareOneKey) {
  for (int round = 0; round < 10; ++round) {
    fs::path folder = root_ / ("round" + std::to_string(round));
    std::vector<std::optional<std::string>> blobs(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      threads.emplace_back([&, i] {
        auto blob = protect("value " + std::to_string(i), folder);
        if (blob) blobs[i] = *blob;
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      ASSERT_TRUE(blobs[i].has_value()) << "round " << round << " thread " << i;
      // Each blob must open with the key left on disk, so every thread sealed with that one key.
      EXPECT_EQ(unprotect(*blobs[i], folder), "value " + std::to_string(i));
    }
    // One entry left: a single key file, and no temporary files from the losers.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
  }
}

TEST(UserProtectionFolder, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;  // null: unset
    const char* home;
    std::optional<fs::path> want;
  } cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data/velkor")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share/velkor")},
      {"", "/home/u", fs::path("/home/u/.local/share/velkor")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share/velkor")},
      {nullptr, nullptr, std::nullopt},
  };
  // Both variables start unset and are restored when the test ends.
  velkor::test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  velkor::test::ScopedEnv home("HOME", std::nullopt);
  for (const auto& c : cases) {
    // A null entry in a case unsets the variable instead of setting it empty.
    xdg.set(c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    home.set(c.home ? std::optional<std::string>(c.home) : std::nullopt);
    auto got = user_protection_folder();
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

}  // namespace
}  // namespace velkor::os
