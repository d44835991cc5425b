/*
 * Tests packing an app folder end to end. Each case writes files under a temporary app folder,
 * packs them with a manual clock into the apps folder, and then checks the archive entries, the
 * signature block, the trust store or the error text. Packages that succeed are passed back
 * through unpack_and_verify_package, so the packer's output is held to the verifier's rules as
 * well as its own. Failure cases also check that no package file is left behind. The limit tests
 * place the entry count, the signature-block size and the total size right at their caps.
 */
#include "vkp/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "testing/vkp_test_support.h"
#include "vkp/format.h"
#include "vkp/hash.h"
#include "vkp/trust.h"
#include "vkp/unpack.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Lays out one temporary tree: the app source under dev/demo, packages and the package cache under
// apps, and the trust store with the developer key under trust. The first pack in a test creates
// the developer key there.
class PackTest : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "dev" / "demo"; }
  fs::path apps() const { return dir_.path() / "apps"; }
  fs::path trust() const { return dir_.path() / "trust"; }
  // Content defaults to one byte, so a file is non-empty unless a test passes an empty string.
  void put(const std::string& path, std::string_view content = "x") {
    test::write_file(app() / path, content);
  }
  std::expected<PackOutcome, std::string> pack() {
    return pack_app_package(app(), apps(), trust(), clock_);
  }

  TempDir dir_;
  // Milliseconds. The signer divides by 1000, so signed_at comes out as 1700000123, as
  // WriterOutput checks.
  core::ManualClock clock_{1'700'000'123'456};
};

TEST_F(PackTest, PacksThenVerifiesAndUnpacks) {
  put("manifest.json", R"({"name":"demo","version":"1.2.0","entry":{"linux":"libdemo.so"}})");
  put("libdemo.so", "ELF");
  put("ui/index.html", "<html>");
  put("sub/manifest.json");  // control-file names are left out at any depth
  put("sub/signature.json");
  put("sub/kept.txt");
  put("demo-1.1.0.vkp");       // earlier packages are left out
  put("UPPER.VKP", "packed");  // the extension is compared with case
  auto outcome = pack();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->vkp_path, apps() / "demo-1.2.0.vkp");
  EXPECT_EQ(outcome->name, "demo");
  EXPECT_EQ(outcome->version, "1.2.0");
  // The four counted files are libdemo.so, ui/index.html, sub/kept.txt and UPPER.VKP. The two
  // control files under sub and demo-1.1.0.vkp are left out.
  EXPECT_EQ(outcome->file_count, 4u);
  auto store = load_trust_store(trust()).value();
  ASSERT_EQ(store.keys.size(), 1u);
  // The developer key is trusted under the name dev-key on first use, and the package's key_id is
  // that entry's.
  EXPECT_EQ(store.keys[0].name, "dev-key");
  EXPECT_EQ(outcome->key_id, store.keys[0].key_id);

  auto unpacked = unpack_and_verify_package(outcome->vkp_path, apps(), trust());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(test::tree(unpacked->dir),
            (std::vector<std::string>{"UPPER.VKP", "libdemo.so", "manifest.json", "signature.json",
                                      "sub/", "sub/kept.txt", "ui/", "ui/index.html"}));
  EXPECT_EQ(test::read_file(unpacked->dir / "libdemo.so"), "ELF");
  // The packed archive entry keeps the raw bytes (see WriterOutput), but the unpacked manifest is
  // rewritten: keys sorted, two-space indent, and the linux entry turned into a one-item list.
  EXPECT_EQ(test::read_file(unpacked->dir / "manifest.json"),
            "{\n  \"entry\": [\n    \"libdemo.so\"\n  ],\n  \"name\": \"demo\",\n"
            "  \"version\": \"1.2.0\"\n}");

  // Packing again reuses the key and overwrites the package.
  const std::string keys = test::read_file(trust() / "keys.json");
  put("libdemo.so", "ELF2");
  auto again = pack();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->key_id, outcome->key_id);
  // The key list file is byte-identical because an already trusted key makes the store skip
  // saving, which keeps its added_at unchanged.
  EXPECT_EQ(test::read_file(trust() / "keys.json"), keys);
  ASSERT_TRUE(unpack_and_verify_package(again->vkp_path, apps(), trust()));
  // The earlier `unpacked->dir` now holds the new content, because unpacking again replaces the
  // cached copy at the same path.
  EXPECT_EQ(test::read_file(unpacked->dir / "libdemo.so"), "ELF2");
}

// A package cache another account made (open to all, holding its own copy of the package
// folder) is moved aside before anything is extracted: the verified files land in a fresh cache
// of the program's own, which no other account can rename anything into.
TEST_F(PackTest, APackageCacheOfAnotherAccountIsMovedAsideBeforeExtracting) {
  // chown to another account only succeeds for root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  put("manifest.json", R"({"name":"demo","version":"1.2.0","entry":{"linux":"libdemo.so"}})");
  put("libdemo.so", "ELF");
  auto outcome = pack();
  ASSERT_TRUE(outcome) << outcome.error();
  const fs::path cache = apps() / std::string(kPackageCacheFolder);
  test::write_file(cache / "demo-1.2.0" / "libdemo.so", "theirs");
  // Hands the cache, its package folder and the file to another account and opens all three to
  // everyone.
  for (const fs::path& p : {cache, cache / "demo-1.2.0", cache / "demo-1.2.0" / "libdemo.so"}) {
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  }

  auto unpacked = unpack_and_verify_package(outcome->vkp_path, apps(), trust());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->dir, cache / "demo-1.2.0");
  struct stat info {};
  ASSERT_EQ(::lstat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // The replacement cache belongs to the test's own account and has no permission bits for group
  // or others.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(test::read_file(unpacked->dir / "libdemo.so"), "ELF");
  const fs::path moved = apps() / ("moved-" + std::string(kPackageCacheFolder));
  // The other account's copy survives intact under the "moved-" name, so it was renamed away
  // rather than deleted or overwritten.
  EXPECT_EQ(test::read_file(moved / "demo-1.2.0" / "libdemo.so"), "theirs");
}

TEST_F(PackTest, WriterOutput) {
  const std::string manifest = R"({"name":"demo","version":"1"})";
  put("manifest.json", manifest);
  put("b.txt", "bbbb");
  put("B.txt", "upper");
  put("a/z.txt", "z");
  put("a.txt", "");
  put("ü.txt", "unicode");
  auto outcome = pack();
  ASSERT_TRUE(outcome) << outcome.error();
  const auto archive = test::read_zip(test::read_file(outcome->vkp_path));

  // Files come in byte order of their full paths. 'B' (0x42) sorts before 'a' (0x61), 'a.txt'
  // before 'a/z.txt' because '.' (0x2E) is below '/' (0x2F), and the UTF-8 lead byte of 'ü' is
  // above every ASCII letter.
  const std::vector<std::string> order = {"manifest.json", "B.txt", "a.txt",         "a/z.txt",
                                          "b.txt",         "ü.txt", "signature.json"};
  ASSERT_EQ(archive.entries.size(), order.size());
  EXPECT_EQ(archive.comment_length, 0u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& e = archive.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, order[i]);
    // Every entry is deflated (ZIP method 8) and carries fixed time and date fields whatever the
    // clock reads. Its external attributes hold Unix mode 0100644 in the high 16 bits: a regular
    // file, owner read-write, others read.
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.dos_time, 0x0000);
    EXPECT_EQ(e.dos_date, 0x0021);
    EXPECT_EQ(e.external_attributes, 0100644u << 16);
    EXPECT_EQ(e.made_by >> 8, 3);  // Unix
    const bool utf8 = e.name == "ü.txt";
    // General-purpose bit 11 marks a UTF-8 name. It must be set in both headers for the non-ASCII
    // name and clear for the ASCII ones.
    EXPECT_EQ((e.flags >> 11) & 1, utf8 ? 1 : 0);
    EXPECT_EQ((e.local_flags >> 11) & 1, utf8 ? 1 : 0);
    EXPECT_EQ(e.flags & 1, 0);      // not encrypted
    EXPECT_EQ(e.extra_length, 0u);  // no ZIP64 or other extra fields
    EXPECT_EQ(e.local_extra_length, 0u);
    EXPECT_EQ(e.comment_length, 0u);
    EXPECT_EQ(e.size, e.content.size());
  }
  EXPECT_EQ(archive.entries[0].content, manifest);
  EXPECT_EQ(archive.entries[1].content, "upper");

  auto block = parse_signature_block(archive.entries.back().content);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->algorithm, "ed25519");
  EXPECT_EQ(block->key_id, outcome->key_id);
  EXPECT_EQ(block->signed_at, 1700000123);
  EXPECT_EQ(block->manifest_sha256, sha256_hex(manifest));
  ASSERT_EQ(block->files.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // The signed list skips manifest.json, which is covered by manifest_sha256, and signature.json
    // itself, and keeps the archive order.
    EXPECT_EQ(block->files[i].path, order[i + 1]);
    EXPECT_EQ(block->files[i].sha256, sha256_hex(archive.entries[i + 1].content));
  }
  // The lengths are Base64 sizes: 32 key bytes give ceil(32/3)*4 = 44 characters, and a 64-byte
  // Ed25519 signature gives 22*4 = 88.
  EXPECT_EQ(block->pubkey.size(), 44u);
  EXPECT_EQ(block->signature.size(), 88u);
  // Checks against the public key carried in the block itself, so the signature is tested
  // independently of the trust store.
  EXPECT_TRUE(verify_ed25519(core::base64_decode(block->pubkey).value(),
                             build_signed_text(block->manifest_sha256, block->files),
                             core::base64_decode(block->signature).value()));
}

TEST_F(PackTest, ClockBefore1970SignsAtZero) {
  put("manifest.json", R"({"name":"demo","version":"1"})");
  // -90000 ms must be clamped to 0 before dividing; dividing first would give -90 seconds.
  clock_.set(-90'000);
  auto outcome = pack();
  ASSERT_TRUE(outcome) << outcome.error();
  const auto archive = test::read_zip(test::read_file(outcome->vkp_path));
  auto block = parse_signature_block(archive.entries.back().content);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->signed_at, 0);
}

TEST_F(PackTest, ManifestAloneAndNoVersion) {
  put("manifest.json", R"({"name":"demo"})");
  auto outcome = pack();
  ASSERT_TRUE(outcome) << outcome.error();
  // A missing version becomes an empty string, so the stem "demo-" still passes the file-name
  // rule.
  EXPECT_EQ(outcome->vkp_path, apps() / "demo-.vkp");
  EXPECT_EQ(outcome->file_count, 0u);
  const auto archive = test::read_zip(test::read_file(outcome->vkp_path));
  ASSERT_EQ(archive.entries.size(), 2u);
  EXPECT_TRUE(parse_signature_block(archive.entries[1].content).value().files.empty());
  EXPECT_TRUE(unpack_and_verify_package(outcome->vkp_path, apps(), trust()));
}

TEST_F(PackTest, FollowsLinksButNotLoops) {
  put("manifest.json", R"({"name":"demo","version":"1"})");
  put("real/file.txt", "linked");
  fs::create_directory_symlink(app() / "real", app() / "alias");
  fs::create_directory_symlink(app(), app() / "real" / "loop");  // back up to the app folder
  fs::create_symlink(app() / "missing", app() / "dangling");
  auto outcome = pack();
  ASSERT_TRUE(outcome) << outcome.error();
  auto block = parse_signature_block(
                   test::read_zip(test::read_file(outcome->vkp_path)).entries.back().content)
                   .value();
  std::vector<std::string> paths;
  for (const auto& f : block.files) paths.push_back(f.path);
  // alias/file.txt is reached through the followed link. real/loop leads back to a folder already
  // on the walk path, so it is skipped, and the dangling link adds nothing and raises no error.
  EXPECT_EQ(paths, (std::vector<std::string>{"alias/file.txt", "real/file.txt"}));
}

struct PackFailure {
  std::string label;
  std::string manifest;
  std::vector<std::string> files;
  // Only a prefix is compared because some texts end with detail, such as a system message, that
  // the table does not fix.
  std::string error;  // the start of the error text
  friend void PrintTo(const PackFailure& c, std::ostream* os) { *os << c.label; }
};

class PackFailures : public PackTest, public ::testing::WithParamInterface<PackFailure> {};

TEST_P(PackFailures, RefusesBeforeWritingAPackage) {
  if (!GetParam().manifest.empty()) put("manifest.json", GetParam().manifest);
  for (const auto& f : GetParam().files) put(f);
  // Makes sure the app folder exists even in the no_manifest row, where nothing was written into
  // it.
  fs::create_directories(app());
  auto outcome = pack();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with(GetParam().error)) << outcome.error();
  // Every refusal must come before anything is written, leaving the apps folder empty.
  EXPECT_EQ(test::tree(apps()), std::vector<std::string>{});
}

// The stem checked is "<name>-<version>", built from the manifest's trimmed name and version; each
// row appends the rejected stem.
const std::string kStemError =
    "包文件名不可用（应用名与版本须可作 .vkp 文件名）: .vkp 文件名 stem 非法（仅允许字母数字与 . _ "
    "-，≤128 字符，不得以 . 开头）: ";

INSTANTIATE_TEST_SUITE_P(
    Table, PackFailures,
    ::testing::Values(
        PackFailure{"no_manifest", "", {}, "缺少 manifest.json: "},
        PackFailure{"format_two",
                    R"({"name":"demo","vkp":{"format":2}})",
                    {},
                    "清单解析失败: 包格式错误: 不支持的包格式版本: 2（当前支持 1）"},
        PackFailure{"entry_outside",
                    R"({"name":"demo","entry":"../x.so"})",
                    {},
                    "清单解析失败: 包格式错误: entry 必须是应用目录内的相对路径: ../x.so"},
        PackFailure{"version_with_slash",
                    R"({"name":"demo","version":"1/2"})",
                    {},
                    kStemError + "demo-1/2"},
        PackFailure{"version_with_colon",
                    R"({"name":"demo","version":"C:1"})",
                    {},
                    kStemError + "demo-C:1"},
        PackFailure{
            "name_with_space", R"({"name":"my app","version":"1"})", {}, kStemError + "my app-1"},
        PackFailure{"name_starting_with_dot",
                    R"({"name":".demo","version":"1"})",
                    {},
                    kStemError + ".demo-1"},
        PackFailure{"tab_in_file_name",
                    R"({"name":"demo","version":"1"})",
                    {"a\tb"},
                    "打包失败: 包格式错误: 包内路径不得含控制字符: a\\tb"},
        PackFailure{"newline_in_folder_name",
                    R"({"name":"demo","version":"1"})",
                    {"a\nb/c"},
                    "打包失败: 包格式错误: 包内路径不得含控制字符: a\\nb/c"}),
    [](const auto& info) { return info.param.label; });

TEST_F(PackTest, KeepsWithinTheEntryLimit) {
  put("manifest.json", R"({"name":"demo","version":"1"})");
  // 1998 app files plus manifest.json and signature.json make 2000 entries, exactly the cap.
  for (int i = 0; i < 1998; ++i) put("f/" + std::to_string(i), "");
  auto at_limit = pack();
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->file_count, 1998u);
  ASSERT_TRUE(unpack_and_verify_package(at_limit->vkp_path, apps(), trust()));

  put("f/one-more", "");
  // Removed first, so that the check after the refusal shows nothing new was written.
  fs::remove(at_limit->vkp_path);
  auto over = pack();
  ASSERT_FALSE(over);
  // 1999 app files plus the two control files give 2001.
  EXPECT_EQ(over.error(), "打包失败: 超出解包限制: 条目数 2001 超上限 2000");
  EXPECT_FALSE(fs::exists(at_limit->vkp_path));
}

// The signature block's cap leaves room for the largest package of files with paths of about
// 390 bytes on average: such a package is packed and unpacked; with paths much longer it is
// refused when packed, never written to be refused later.
TEST_F(PackTest, TheSignatureBlockOfTheLargestPackageFitsItsCap) {
  put("manifest.json", R"({"name":"demo","version":"1"})");
  // A path of `length` bytes: two folders (no name may pass 255 bytes), then the file's name.
  auto path_of = [](int i, std::size_t length) {
    const std::string name = std::to_string(i);
    // The length adds up as 200 + 1 + (length - 202 - digits) + 1 + digits = length. For i = 5 and
    // length 390 that is 200 + 1 + 187 + 1 + 1.
    return std::string(200, 'd') + "/" + std::string(length - 202 - name.size(), 'e') + "/" + name;
  };
  // With manifest.json and signature.json, kMaxFileEntries entries.
  for (int i = 0; i < static_cast<int>(kMaxFileEntries) - 2; ++i) put(path_of(i, 390), "");
  auto fits = pack();
  ASSERT_TRUE(fits) << fits.error();
  ASSERT_TRUE(unpack_and_verify_package(fits->vkp_path, apps(), trust()));

  fs::remove_all(app());
  fs::remove_all(apps());
  put("manifest.json", R"({"name":"demo","version":"1"})");
  // At 450 bytes per path the signed file list outgrows the signature block cap even though the
  // entry count stays at the limit.
  for (int i = 0; i < static_cast<int>(kMaxFileEntries) - 2; ++i) put(path_of(i, 450), "");
  auto over = pack();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "打包失败: 超出解包限制: signature.json 超过 1028096B 上限");
}

TEST_F(PackTest, KeepsWithinTheSizeLimit) {
  put("manifest.json", R"({"name":"demo","version":"1"})");
  put("big.bin", "");
  // The file alone equals the total cap, so the manifest's bytes push the sum over it.
  fs::resize_file(app() / "big.bin", kMaxTotalBytes);  // sparse: nothing is stored
  auto over = pack();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "打包失败: 超出解包限制: 解压总量超上限 209715200B");
  EXPECT_EQ(test::tree(apps()), std::vector<std::string>{});

  // One byte over the manifest cap is refused while the manifest is read, before any file is
  // looked at.
  put("manifest.json", std::string(kMaxManifestBytes + 1, ' '));
  auto big_manifest = pack();
  ASSERT_FALSE(big_manifest);
  EXPECT_EQ(big_manifest.error(), "清单解析失败: 超出解包限制: manifest.json 超过 262144B 上限");
}

}  // namespace
}  // namespace velkor::vkp
