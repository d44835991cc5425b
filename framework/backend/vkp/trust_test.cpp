/*
 * Exercises the trust store and developer key functions of vkp/trust.h against real files in
 * temporary folders. Trust store tests load, add, look up, save and reload keys.json. They check
 * the exact JSON text, in-place replacement of an entry and replacement of the file by a new
 * inode. They also check that malformed files, links, hard links, files of other users and files
 * that are too large or never end are refused. Dev key tests call ensure_dev_key again and again
 * on one folder and expect a key created once, repaired, rejected with seed-free errors, or made
 * anew in place of a link. Seed tests put platform keys from settings and from an environment
 * value into the store, through a settings database and a captured log.
 */
#include "vkp/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/base64.h"
#include "core/log.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/memory_cap.h"
#include "testing/vkp_test_support.h"
#include "vkp/hash.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Base64 of the key's public half, the form that TrustedKey::pubkey and the dev key file hold.
std::string b64(const SigningKey& key) { return core::base64_encode(key.public_key()); }

// Inode number of the file at `path`. A change between two saves shows that the name now points at
// a newly created file and was not rewritten in place. A failed stat is recorded as a test failure
// and gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// A missing trust folder is not an error. The empty store keeps the keys.json path, so saving
// creates the folder and a file with an empty keys array. An object with no keys field also loads
// as empty.
TEST(TrustStoreTest, MissingFileLoadsEmptyAndSaves) {
  TempDir dir;
  auto store = load_trust_store(dir.path() / "trust");
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(store->keys.empty());
  EXPECT_EQ(store->path, dir.path() / "trust" / "keys.json");
  ASSERT_TRUE(save_trust_store(*store));
  EXPECT_EQ(test::read_file(dir.path() / "trust/keys.json"), "{\n  \"keys\": []\n}");

  test::write_file(dir.path() / "trust/keys.json", "{}");
  store = load_trust_store(dir.path() / "trust");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->keys.empty());
}

// ManualClock counts milliseconds (1'000'000 stamps 1000 below). A time 90 seconds before the
// epoch is stamped as 0 rather than as a negative number.
TEST(TrustStoreTest, ClockBefore1970StampsZero) {
  TempDir dir;
  core::ManualClock clock(-90'000);
  auto a = test::make_signer();
  TrustStore store = *load_trust_store(dir.path());
  trust_store_add_key(store, a.key.public_key(), "a", clock);
  ASSERT_EQ(store.keys.size(), 1u);
  EXPECT_EQ(store.keys[0].added_at, 0);
}

// Two keys are added at 1000 s, then `a` again at 5'000'999 ms. The fraction is dropped, giving
// 5000. The entry for `a` keeps its first position with the new name, while `b` keeps its old
// stamp.
TEST(TrustStoreTest, AddReplacesInPlaceAndSavesAtomically) {
  TempDir dir;
  core::ManualClock clock(1'000'000);
  auto a = test::make_signer(), b = test::make_signer();
  TrustStore store = *load_trust_store(dir.path());
  EXPECT_EQ(trust_store_add_key(store, a.key.public_key(), "a", clock), a.key_id);
  trust_store_add_key(store, b.key.public_key(), "b", clock);
  clock.set(5'000'999);
  trust_store_add_key(store, a.key.public_key(), "a2", clock);
  ASSERT_EQ(store.keys.size(), 2u);
  EXPECT_EQ(store.keys[0], (TrustedKey{a.key_id, a.pubkey_b64, "a2", 5000}));
  EXPECT_EQ(store.keys[1], (TrustedKey{b.key_id, b.pubkey_b64, "b", 1000}));
  EXPECT_TRUE(trust_store_contains(store, b.key_id));
  EXPECT_FALSE(trust_store_contains(store, "0000000000000000"));
  EXPECT_EQ(find_trusted_key(store, a.key_id), a.key.public_key());

  // The saved file uses two-space indentation and writes the fields in declaration order;
  // reloading it gives back equal entries.
  ASSERT_TRUE(save_trust_store(store));
  const fs::path file = dir.path() / "keys.json";
  EXPECT_EQ(test::read_file(file), "{\n  \"keys\": [\n    {\n      \"key_id\": \"" + a.key_id +
                                       "\",\n      \"pubkey\": \"" + a.pubkey_b64 +
                                       "\",\n      \"name\": \"a2\",\n      \"added_at\": 5000\n"
                                       "    },\n    {\n      \"key_id\": \"" +
                                       b.key_id + "\",\n      \"pubkey\": \"" + b.pubkey_b64 +
                                       "\",\n      \"name\": \"b\",\n      \"added_at\": 1000\n"
                                       "    }\n  ]\n}");
  auto loaded = load_trust_store(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->keys, store.keys);

  // Saving writes a new file and renames it over the old one; a reader of the old file never
  // sees it half-written.
  const ino_t before = inode_of(file);
  ASSERT_TRUE(save_trust_store(store));
  EXPECT_NE(inode_of(file), before);
  // No temporary file is left beside keys.json after the rename.
  EXPECT_EQ(test::tree(dir.path()), std::vector<std::string>{"keys.json"});
}

// Lookup stops at the first entry with the id, so a broken pubkey there hides the valid duplicate
// behind it. A store built in memory has no path and cannot be saved.
TEST(TrustStoreTest, FindTakesTheFirstEntryOfAnId) {
  auto a = test::make_signer();
  TrustStore store;
  store.keys = {{a.key_id, "broken", "x", 0}, {a.key_id, a.pubkey_b64, "y", 0}};
  EXPECT_EQ(find_trusted_key(store, a.key_id), std::nullopt);
  auto saved = save_trust_store(store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "包格式错误: 信任库无磁盘路径（内存构造），无法保存");
}

// Each text makes loading fail. A pubkey that fails to decode reports the decode error itself,
// while JSON faults carry the parse prefix. Only the start of each message is compared, so the
// parser's own detail after that prefix is not pinned.
TEST(TrustStoreTest, UnreadableFiles) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string parse = "包格式错误: trust/keys.json 解析失败: ";
  for (const auto& c : std::vector<Case>{
           {R"({"keys":[{"key_id":"k","pubkey":"%%%","name":"n","added_at":1}]})",
            "包格式错误: 公钥 base64 解码失败: not canonical padded Base64"},
           {R"({"keys":[{"key_id":"k","pubkey":"AAAA","name":"n","added_at":1}]})",
            "包格式错误: 公钥长度非 32 字节"},
           {R"({"keys":[{"key_id":"k","pubkey":"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
            R"("name":"n","added_at":1}]})",
            "包格式错误: 公钥无效: point decompression failed: not a point on the curve"},
           {R"({"keys":[{"key_id":"k","pubkey":"p","name":"n"}]})",
            parse + "missing field `added_at`"},
           {R"({"keys":[],"keys":[]})", parse + "duplicate field `keys`"},
           {R"({"keys":{}})", parse + "invalid type: object"},
           {"[", parse + "[json.exception.parse_error"},
       }) {
    TempDir dir;
    test::write_file(dir.path() / "keys.json", c.text);
    auto store = load_trust_store(dir.path());
    ASSERT_FALSE(store) << c.text;
    EXPECT_TRUE(store.error().display().starts_with(c.error)) << store.error().display();
  }
}

// What another process may leave as keys.json: refused at once and in little memory, so that
// start-up, which loads the store, goes on.
TEST(TrustStoreTest, FilesThatAreNotSmallRegularFilesAreRefusedWithoutWaitingOnThem) {
  // Each planted kind has a label and a too-large flag. A too-large file must be refused at the
  // 16777216-byte cap. The endless-device kind is expected to be reported as a symbolic link, and
  // every other kind as not a regular file.
  for (const auto& planted : test::planted_files()) {
    TempDir dir;
    planted.plant(dir.path() / "keys.json");
    const std::string error_end = planted.too_large() ? "keys.json: 超过 16777216B 上限"
                                  : planted.kind == test::PlantedFile::Kind::kEndlessDevice
                                      ? "keys.json: 是符号链接，不跟随"
                                      : "keys.json: 不是普通文件";
    // A child bounded in memory and time: loading must neither fill the one nor use up the other.
    EXPECT_TRUE(test::runs_within(std::size_t{64} << 20, [&] {
      ::alarm(30);
      // The 30-second alarm and the 64 MiB bound of runs_within (64 << 20 = 67108864 bytes) make a
      // load that blocks on a device, or reads without end, fail the case instead of stalling the
      // suite.
      const auto store = load_trust_store(dir.path());
      const std::string seen = store ? "a store" : store.error().display();
      // The child counts as passing only when loading failed with the expected ending. Any other
      // outcome is printed from within the child, under the planted label.
      if (!store && seen.ends_with(error_end)) return true;
      std::fprintf(stderr, "%s: load gave \"%s\"\n", planted.label.c_str(), seen.c_str());
      return false;
    })) << planted.label;
  }
}

// Another account that could once write into the trust folder keeps no say over the signers: a
// link at keys.json is not followed, nor is a keys.json of another user or one with a second
// name (which writes to, or reads from, a file of theirs) read.
TEST(TrustStoreTest, ALinkOrAnotherUsersFileIsNotLoaded) {
  // A real store file with a second key is saved under theirs/. Each planted keys.json would then
  // give a loadable store if it were followed or read.
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  TrustStore planted{.keys = {}, .path = theirs / "keys.json"};
  trust_store_add_key(planted, test::make_signer().key.public_key(), "theirs");
  ASSERT_TRUE(save_trust_store(planted));
  const fs::path trust = dir.path() / "trust";
  fs::create_directory(trust);

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error_end;
  };
  std::vector<Case> cases = {
      {"a link to their file",
       [&](const fs::path& at) { fs::create_symlink(theirs / "keys.json", at); },
       "keys.json: 是符号链接，不跟随"},
      {"a second name of their file",
       [&](const fs::path& at) { fs::create_hard_link(theirs / "keys.json", at); },
       "keys.json: 有其他硬链接的文件"},
  };
  // Changing a file's owner needs root, so the foreign-owner case runs only then; the copy is
  // handed to uid and gid 65534.
  if (::geteuid() == 0) {
    cases.push_back({"their file",
                     [&](const fs::path& at) {
                       fs::copy_file(theirs / "keys.json", at);
                       ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                     },
                     "keys.json: 其他用户的文件（uid=65534）"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's link or file is removed first, so each plant starts from a free name.
    fs::remove(trust / "keys.json");
    c.plant(trust / "keys.json");
    const auto store = load_trust_store(trust);
    // If loading wrongly succeeds, the failure message gives how many keys came through and the
    // first one's name.
    ASSERT_FALSE(store) << "loaded " << store->keys.size() << " key(s), the first named "
                        << (store->keys.empty() ? "" : store->keys[0].name);
    EXPECT_TRUE(store.error().display().ends_with(c.error_end)) << store.error().display();
  }
}

// Surrounding spaces and a newline are trimmed before decoding, but a value missing its padding
// character is rejected.
TEST(DecodePubkeyTest, TrimsAndChecks) {
  auto a = test::make_signer();
  EXPECT_EQ(decode_ed25519_pubkey(" " + a.pubkey_b64 + "\n").value(), a.key.public_key());
  std::string unpadded = a.pubkey_b64;
  unpadded.pop_back();
  EXPECT_FALSE(decode_ed25519_pubkey(unpadded));
}

// Each test gets a fresh temporary folder, and the key files live under trust/, which
// ensure_dev_key creates. The clock starts at 1'700'000'000'000 ms, which stamps 1700000000 s.
class DevKeyTest : public ::testing::Test {
 protected:
  fs::path trust() const { return dir_.path() / "trust"; }
  fs::path key_file() const { return trust() / "dev_key.json"; }
  TempDir dir_;
  core::ManualClock clock_{1'700'000'000'000};
};

// The first call writes a 0600 key file named dev and trusts its key as dev-key. A second call a
// minute later returns the same key and leaves keys.json unchanged byte for byte.
TEST_F(DevKeyTest, CreatedOnceThenReused) {
  auto first = ensure_dev_key(trust(), clock_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(test::mode_bits(key_file()), 0600);
  const std::string id = key_id_for_pubkey(first->public_key());
  EXPECT_EQ(test::read_file(key_file()),
            "{\n  \"key_id\": \"" + id + "\",\n  \"algorithm\": \"ed25519\",\n  \"seed\": \"" +
                core::base64_encode(first->seed()) + "\",\n  \"pubkey\": \"" + b64(*first) +
                "\",\n  \"name\": \"dev\",\n  \"created_at\": 1700000000\n}");
  auto store = load_trust_store(trust());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->keys.size(), 1u);
  EXPECT_EQ(store->keys[0], (TrustedKey{id, b64(*first), "dev-key", 1700000000}));

  const std::string keys_before = test::read_file(trust() / "keys.json");
  clock_.advance(60'000);
  auto second = ensure_dev_key(trust(), clock_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(test::read_file(trust() / "keys.json"), keys_before);
}

// This file has a wrong key id, a seed padded with spaces, a bogus pubkey and an unknown field,
// and it still yields the seed's key. The file is rewritten with the derived id and pubkey, an
// empty name and created_at 0 (both were absent), at mode 0600. The key is also added to the trust
// store.
TEST_F(DevKeyTest, HandEditedKeyIdIsRepaired) {
  auto key = SigningKey::from_seed(std::string(32, '\x07')).value();
  test::write_file(key_file(), R"({"key_id":"0000000000000000","algorithm":"ed25519",
    "seed":" )" + core::base64_encode(key.seed()) +
                                   R"( ","pubkey":"ignored","extra":1})");
  auto loaded = ensure_dev_key(trust(), clock_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->public_key(), key.public_key());
  const std::string id = key_id_for_pubkey(key.public_key());
  EXPECT_EQ(test::read_file(key_file()),
            "{\n  \"key_id\": \"" + id + "\",\n  \"algorithm\": \"ed25519\",\n  \"seed\": \"" +
                core::base64_encode(key.seed()) + "\",\n  \"pubkey\": \"" + b64(key) +
                "\",\n  \"name\": \"\",\n  \"created_at\": 0\n}");
  EXPECT_EQ(test::mode_bits(key_file()), 0600);
  EXPECT_TRUE(trust_store_contains(load_trust_store(trust()).value(), id));
}

// Key files that must be rejected: an algorithm with the wrong case, a seed of the wrong length or
// with bad Base64, a missing seed, a null name, and text cut off inside the seed. Each case
// overwrites the same file before the call.
TEST_F(DevKeyTest, BrokenKeyFiles) {
  const std::string seed = core::base64_encode(std::string(32, 'k'));
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"key_id":"x","algorithm":"Ed25519","seed":")" + seed + R"(","pubkey":""})",
            "dev 密钥算法不支持: Ed25519"},
           {R"({"key_id":"x","algorithm":"ed25519","seed":"AAAA","pubkey":""})",
            "dev 私钥种子无效: 包格式错误: 种子长度非 32 字节"},
           {R"({"key_id":"x","algorithm":"ed25519","seed":"A","pubkey":""})",
            "dev 私钥种子无效: 包格式错误: 种子 base64 解码失败: "},
           {R"({"key_id":"x","algorithm":"ed25519","pubkey":""})",
            "dev 密钥文件解析失败: missing field `seed`"},
           {R"({"key_id":"x","algorithm":"ed25519","seed":")" + seed +
                R"(","pubkey":"",)"
                R"("name":null})",
            "dev 密钥文件解析失败: invalid type: null"},
           // Cut short in the seed, as a write that ran out of disk leaves it.
           {R"({"key_id":"x","algorithm":"ed25519","seed":")" + seed.substr(0, 30),
            "dev 密钥文件解析失败: "},
           {R"({"key_id":"x","algorithm":"ed25519","seed":")" + seed.substr(0, 30) + "\\x",
            "dev 密钥文件解析失败: "},
       }) {
    test::write_file(key_file(), c.text);
    auto key = ensure_dev_key(trust(), clock_);
    ASSERT_FALSE(key) << c.text;
    EXPECT_TRUE(key.error().starts_with(c.error)) << key.error();
    // The message reaches the console page: no part of the private seed is in it.
    EXPECT_EQ(key.error().find(seed.substr(0, 8)), std::string::npos) << key.error();
  }
}

// A link at dev_key.json is not followed: packing signs with a key of its own, never with the
// key the link leads to, and what it leads to is left as it was.
TEST_F(DevKeyTest, ALinkAtTheKeyFileIsReplacedNotFollowed) {
  // A dev key made in theirs/ is the link's target. After the call, trust/dev_key.json must be a
  // 0600 regular file holding a different key, and the linked file's text must be unchanged.
  const fs::path theirs = dir_.path() / "theirs";
  const auto their_key = ensure_dev_key(theirs, clock_);
  ASSERT_TRUE(their_key) << their_key.error();
  const std::string their_file = test::read_file(theirs / "dev_key.json");
  fs::create_directories(trust());
  fs::create_symlink(theirs / "dev_key.json", key_file());

  const auto key = ensure_dev_key(trust(), clock_);
  ASSERT_TRUE(key) << key.error();
  EXPECT_NE(key->public_key(), their_key->public_key()) << "signed with the linked key";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file())));
  EXPECT_EQ(test::mode_bits(key_file()), 0600);
  EXPECT_EQ(test::read_file(theirs / "dev_key.json"), their_file);

  // As root, the new key file is handed to another uid. The next call must refuse to read it and
  // report the path together with the owner.
  if (::geteuid() == 0) {
    SCOPED_TRACE("a key file of another user");
    ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
    const auto refused = ensure_dev_key(trust(), clock_);
    ASSERT_FALSE(refused) << "read another user's key file";
    EXPECT_EQ(refused.error(),
              "读取 dev 密钥失败: " + key_file().string() + ": 其他用户的文件（uid=65534）");
  }
}

// A keys.json that does not parse makes ensure_dev_key fail, yet the key file is already on disk.
// Once keys.json is removed, the next call succeeds and trusts its key as the only entry, named
// dev-key.
TEST_F(DevKeyTest, KeyFileSurvivesTrustStoreFailureAndIsTrustedLater) {
  test::write_file(trust() / "keys.json", "not json");
  auto first = ensure_dev_key(trust(), clock_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("信任库加载失败: 包格式错误: trust/keys.json 解析失败"))
      << first.error();
  ASSERT_TRUE(fs::exists(key_file()));

  fs::remove(trust() / "keys.json");
  auto second = ensure_dev_key(trust(), clock_);
  ASSERT_TRUE(second) << second.error();
  auto store = load_trust_store(trust()).value();
  ASSERT_EQ(store.keys.size(), 1u);
  EXPECT_EQ(store.keys[0].name, "dev-key");
  EXPECT_EQ(store.keys[0].key_id, key_id_for_pubkey(second->public_key()));
}

class SeedTest : public ::testing::Test {
 protected:
  // Each test opens a fresh settings database in its own folder, and log records are captured for
  // the life of the test.
  SeedTest() { store_ = store::open_store(dir_.path() / "velkor.db").value(); }

  // Names of the saved trust entries, in file order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const TrustStore store = load_trust_store(trust()).value();
    for (const auto& key : store.keys) out.push_back(key.name);
    return out;
  }
  fs::path trust() const { return dir_.path() / "trust"; }

  TempDir dir_;
  velkor::test::LogCapture logs_;
  std::shared_ptr<store::Store> store_;
  core::ManualClock clock_{2'000'000};
};

// Setting a has a pubkey padded with spaces and no name, so it gets the name platform. Setting b
// names itself cdn, c is not JSON and d has no pubkey; the last two are skipped. The store ends
// with the two built-in keys, then a, b and the environment key, and a single info record reports
// n = 5.
TEST_F(SeedTest, BuiltInSettingAndEnvironmentKeys) {
  auto setting = test::make_signer(), named = test::make_signer(), env = test::make_signer();
  ASSERT_TRUE(store::set_setting(*store_, "platform.trust.a",
                                 R"({"pubkey":"  )" + setting.pubkey_b64 + R"(  "})"));
  ASSERT_TRUE(store::set_setting(*store_, "platform.trust.b",
                                 R"({"pubkey":")" + named.pubkey_b64 + R"(","name":"cdn"})"));
  ASSERT_TRUE(store::set_setting(*store_, "platform.trust.c", "not json"));
  ASSERT_TRUE(store::set_setting(*store_, "platform.trust.d", R"({"name":"empty"})"));
  seed_trust_store(trust(), *store_, " " + env.pubkey_b64 + " ", clock_);

  EXPECT_EQ(names(), (std::vector<std::string>{"平台主钥-2026", "平台轮换钥-20260906", "platform",
                                               "cdn", "env-platform"}));
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].target, "velkor_admin");
  EXPECT_EQ(records[0].message, "平台签名公钥已写入信任库");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].name, "n");
  EXPECT_EQ(records[0].fields[0].value.to_string(), "5");
}

// The dev key is saved first, at 2000 s. The first seeding appends the two built-in keys. The
// second seeding, 10 s later, refreshes them in place to 2010, while the dev key stays first with
// its own stamp, so three keys remain.
TEST_F(SeedTest, ReseedingRefreshesInPlaceAndKeepsOtherKeys) {
  auto dev = test::make_signer();
  TrustStore store = load_trust_store(trust()).value();
  trust_store_add_key(store, dev.key.public_key(), "dev-key", clock_);
  ASSERT_TRUE(save_trust_store(store));
  seed_trust_store(trust(), *store_, std::nullopt, clock_);
  clock_.advance(10'000);
  seed_trust_store(trust(), *store_, std::nullopt, clock_);
  auto keys = load_trust_store(trust()).value().keys;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "dev-key");
  EXPECT_EQ(keys[0].added_at, 2000);
  EXPECT_EQ(keys[1].added_at, 2010);
}

// A four-character pubkey decodes to 3 bytes, so this key is malformed. Nothing is saved, and a
// single warning names the key and the decode error.
TEST_F(SeedTest, MalformedKeyStopsTheSeeding) {
  ASSERT_TRUE(store::set_setting(*store_, "platform.trust.bad", R"({"pubkey":"AAAA","name":"x"})"));
  seed_trust_store(trust(), *store_, std::nullopt, clock_);
  EXPECT_FALSE(fs::exists(trust() / "keys.json"));
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarn);
  EXPECT_EQ(records[0].message,
            "平台公钥播种失败: 平台公钥无效（x）: 包格式错误: 公钥长度非 32 字节");

  // The bad setting is still present, so the file stays absent. The environment value here is not
  // valid UTF-8.
  seed_trust_store(trust(), *store_, std::string("\xff"), clock_);  // not Unicode: ignored
  EXPECT_FALSE(fs::exists(trust() / "keys.json"));
}

TEST(PlatformKeysTest, BuiltInKeysDecode) {
  for (const auto& key : builtin_platform_keys()) {
    // A 32-byte key in padded Base64 is 44 characters: 11 groups of 4, the last of them holding
    // one pad character.
    EXPECT_EQ(key.pubkey.size(), 44u);
    EXPECT_TRUE(decode_ed25519_pubkey(key.pubkey)) << key.name;
  }
}

}  // namespace
}  // namespace velkor::vkp
