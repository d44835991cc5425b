/*
 * Tests the sealing-key slot against a temporary folder whose "db" subfolder does not exist yet,
 * with VELKOR_SECRETBOX_KEY unset and logs captured. The cases check generation of a private hex
 * key file, the three file forms, the handling of unrecognised and unreadable files, the priority
 * of the environment key and its warnings, and that concurrent first loads all end with the key
 * that is in the file. set_sealing_key_path is called again wherever a test needs the next load to
 * skip the cached slot.
 */
#include "secretbox/key_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "secretbox/sealed_value.h"
#include "testing/files.h"
#include "testing/secretbox_test_support.h"

namespace velkor::secretbox {
namespace {

namespace fs = std::filesystem;
using log::Level;
using test::key_bytes;

constexpr std::string_view kEnvWarning =
    "VELKOR_SECRETBOX_KEY 无效（须为 32 字节 hex 或 Base64），已忽略";
constexpr std::string_view kUnrecognised = "secretbox.key 无法识别，拒绝加密落盘";

class KeySlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key sits in a folder that does not exist yet, so the first load must create it.
    key_file_ = dir_.path() / "db" / "secretbox.key";
    set_sealing_key_path(key_file_);
  }

  // Counts every entry in the key's folder, so a leftover temporary file would show up as a second
  // entry.
  std::size_t entries_in_db() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(key_file_.parent_path()), {}));
  }

  test::TempDir dir_;
  // Unsets the variable for the test, so the key file is the source unless a test sets a value.
  test::ScopedEnv env_{"VELKOR_SECRETBOX_KEY", std::nullopt};
  test::LogCapture logs_;
  fs::path key_file_;
};

TEST_F(KeySlotTest, FirstLoadCreatesPrivateHexKeyFileAndNoTemporary) {
  auto key = load_sealing_key();
  ASSERT_TRUE(key.has_value());

  EXPECT_EQ(test::read_file(key_file_), core::hex_encode(key_bytes(*key)) + "\n");
  // 64 hex digits plus the newline make 65 bytes.
  EXPECT_EQ(fs::file_size(key_file_), 65u);
  EXPECT_EQ(test::mode_bits(key_file_), 0600);
  EXPECT_EQ(entries_in_db(), 1u);
  auto created = logs_.with_message("已生成凭证封装钥", Level::kInfo);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, "velkor_admin::secretbox");
  EXPECT_EQ(test::field_of(created[0], "path"), key_file_.string());

  EXPECT_EQ(load_sealing_key(), key);  // from the slot
  // Forgetting the slot makes the next load read the file: the same key comes back and no second
  // creation is logged.
  set_sealing_key_path(key_file_);
  EXPECT_EQ(load_sealing_key(), key);  // from the file
  EXPECT_EQ(logs_.with_message("已生成凭证封装钥", Level::kInfo).size(), 1u);
}

// Each form must load as the same key and leave the file byte-for-byte unchanged.
TEST_F(KeySlotTest, KeyFileFormsAreRead) {
  const SealingKey want = test::filled_key(0x5a);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"hex", core::hex_encode(key_bytes(want)) + "\n"},
      {"Base64", core::base64_encode(key_bytes(want))},
      {"raw", key_bytes(want)},
  };
  for (const auto& c : cases) {
    test::write_key_file(key_file_, c.bytes);
    set_sealing_key_path(key_file_);
    EXPECT_EQ(load_sealing_key(), want) << c.name;
    EXPECT_EQ(test::read_file(key_file_), c.bytes) << c.name;
  }
}

TEST_F(KeySlotTest, UnrecognisedKeyFileGivesNoKeyAndIsKept) {
  // 31 bytes of 0x9c are not UTF-8, so they are taken as raw key bytes, and 31 is not 32: the file
  // is unrecognised.
  const std::string short_key(31, '\x9c');
  test::write_key_file(key_file_, short_key, 0644);

  EXPECT_FALSE(load_sealing_key().has_value());
  EXPECT_FALSE(load_sealing_key().has_value());  // tried again, reported again

  auto errors = logs_.with_message(kUnrecognised, Level::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(test::field_of(errors[0], "path"), key_file_.string());
  EXPECT_EQ(test::read_file(key_file_), short_key);
  // The mode stays 0644 and the bytes stay the same, so the file was never rewritten.
  EXPECT_EQ(test::mode_bits(key_file_), 0644);
  EXPECT_EQ(entries_in_db(), 1u);
}

TEST_F(KeySlotTest, UnreadableKeyFileGivesNoKeySilentlyAndIsKept) {
  fs::create_directories(key_file_);  // a folder where the key file belongs: open works, read not
  // A value sealed under some other key; with no key loaded, opening it must give none.
  const std::string sealed =
      test::aead_value(test::filled_key(0x42), std::string(12, '\x01'), "token");

  std::optional<SealingKey> key;
  std::optional<std::string> opened;
  // Reading a folder as the key file must yield none and never throw out of the load.
  try {
    key = load_sealing_key();
    opened = open_sealed_value(sealed);
  } catch (const std::exception& e) {
    FAIL() << "loading the key threw: " << e.what();
  }
  EXPECT_FALSE(key.has_value());
  EXPECT_EQ(opened, std::nullopt) << *opened;
  EXPECT_TRUE(logs_.with_message(kUnrecognised, Level::kError).empty());
  EXPECT_TRUE(fs::is_directory(key_file_));
  EXPECT_EQ(entries_in_db(), 1u);
}

TEST_F(KeySlotTest, EnvironmentKeyComesFirst) {
  const SealingKey want = test::filled_key(0xc3);
  const std::string hex = core::hex_encode(key_bytes(want));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file holds a different key, so getting want proves the environment value was used.
  test::write_key_file(key_file_, core::hex_encode(key_bytes(test::filled_key(1))) + "\n");

  for (const std::string& text :
       {hex, "  " + hex + " \n", upper, "\t" + core::base64_encode(key_bytes(want)) + " "}) {
    env_.set(text);
    set_sealing_key_path(key_file_);
    EXPECT_EQ(load_sealing_key(), want) << text;
  }
  EXPECT_TRUE(logs_.with_message(kEnvWarning, Level::kWarn).empty());
}

TEST_F(KeySlotTest, InvalidEnvironmentKeyWarnsAndFallsBackToTheFile) {
  const SealingKey file_key = test::filled_key(0x11);
  test::write_key_file(key_file_, core::hex_encode(key_bytes(file_key)) + "\n");
  // 63 digits are not the 64 that select hex, so this text goes to Base64 and fails there.
  const std::string hex63 = core::hex_encode(key_bytes(test::filled_key(0xc3))).substr(1);

  // The empty value is valid UTF-8 and parses to nothing, so it is warned about like the others:
  // three warnings for three values.
  for (const std::string& text : {hex63, std::string("not a key"), std::string()}) {
    env_.set(text);
    set_sealing_key_path(key_file_);
    EXPECT_EQ(load_sealing_key(), file_key) << text;
  }
  auto warnings = logs_.with_message(kEnvWarning, Level::kWarn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].target, "velkor_admin::secretbox");
}

TEST_F(KeySlotTest, NonUnicodeEnvironmentValueIsSkippedSilently) {
  // Bytes 0xff 0xfe are not UTF-8, so the value is skipped without a warning and a key is
  // generated into the file.
  env_.set(std::string("\xff\xfe"));
  auto key = load_sealing_key();
  ASSERT_TRUE(key.has_value());  // generated into the file
  EXPECT_TRUE(fs::exists(key_file_));
  EXPECT_TRUE(logs_.with_message(kEnvWarning, Level::kWarn).empty());
}

// Values sealed right after concurrent first loads must all open once the key is re-read from
// the file: a load must never hand out a key that a later writer replaces.
TEST_F(KeySlotTest, ConcurrentFirstLoadsEndWithOneKey) {
  // Each round uses a new folder, so every round races a first load that must create the file.
  for (int round = 0; round < 10; ++round) {
    const fs::path file = dir_.path() / ("round" + std::to_string(round)) / "secretbox.key";
    set_sealing_key_path(file);

    constexpr int kThreads = 4;
    std::atomic<int> ready{0};
    std::vector<std::optional<SealingKey>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        keys[i] = load_sealing_key();
      });
    }
    for (auto& t : threads) t.join();

    std::vector<std::string> sealed;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(keys[i].has_value());
      // A distinct nonce and plaintext per value, so each check can only pass with the key it was
      // sealed under.
      sealed.push_back(test::aead_value(*keys[i], "nonce-" + std::to_string(100000 + i),
                                        "value " + std::to_string(i)));
    }
    set_sealing_key_path(file);  // forget the slot: read the file again
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(open_sealed_value(sealed[i]), "value " + std::to_string(i)) << "round " << round;
    }
    // Exactly one entry remains: one key file and no leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
  }
}

}  // namespace
}  // namespace velkor::secretbox
