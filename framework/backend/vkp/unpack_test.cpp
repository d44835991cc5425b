/*
 * Tests for package unpacking. Archives are built by test helpers from signed PackageParts,
 * tampered with or malformed on purpose, and passed to extract_verified_package; each result is
 * checked against an exact PackageError or just its kind. The UnpackTest fixture's extract helpers
 * also check that a refused extraction leaves the cache folder empty. Table-driven suites cover
 * signature and file-list tampering and archive format faults, while single tests cover the
 * entry-count, declared-size and real-size limits and memory bounds when reading control files at
 * their caps. UnpackToCacheTest drives unpack_and_verify_package against a trust store saved to
 * disk, and a last test covers copy_dir_tree.
 */
#include "vkp/unpack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "core/base64.h"
#include "testing/eventually.h"
#include "testing/memory_cap.h"
#include "testing/vkp_test_support.h"
#include "vkp/hash.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;
using test::PackageParts;
using test::RawEntry;
using test::TempDir;

// Most tests use this manifest: extraction must report its name "demo" and store its text in the
// cached manifest.json byte for byte.
const std::string kManifest = R"({"name":"demo","version":"1.0.0","entry":"lib/app.so"})";

class UnpackTest : public ::testing::Test {
 protected:
  // Each fixture gets its own signer, and its trust() is the store that extractions verify
  // against, so packages signed by other_signer() or by another make_signer() come from an
  // untrusted key.
  UnpackTest() : signer_(test::make_signer()) {}

  // The tests treat the entries built from these parts as manifest.json at index 0, lib/app.so at
  // index 1 and signature.json last; edit_app_entry, DeclaredSizeLimit and the no_signature case
  // rely on that order.
  PackageParts parts() const {
    return test::make_parts(signer_, kManifest,
                            {{"lib/app.so", "binary"}, {"ui/index.html", "<html>"}});
  }

  // Extracts `entries` into <tmp>/cache/demo and checks that a failure leaves nothing behind.
  PackageResult<ManifestHead> extract(const std::vector<RawEntry>& entries) {
    return extract_bytes(test::build_zip(entries));
  }
  // The package is always written to the same demo.vkp. The emptiness check runs only on failure,
  // so every refused case also proves the cleanup; a success leaves target() in place for the test
  // to inspect.
  PackageResult<ManifestHead> extract_bytes(std::string_view archive) {
    const fs::path package = dir_.path() / "demo.vkp";
    test::write_file(package, archive);
    auto head = extract_verified_package(package, target(), signer_.trust());
    if (!head) {
      EXPECT_EQ(test::tree(dir_.path() / "cache"), std::vector<std::string>{})
          << head.error().display();
    }
    return head;
  }
  // The fixture never creates the cache folder, so a successful extraction must create the
  // target's parent itself.
  fs::path target() const { return dir_.path() / "cache" / "demo"; }

  // Whether a package of just these two control files is refused as `refused` says, taking at
  // most `headroom` bytes of memory more than the test has mapped.
  bool refused_within(std::size_t headroom, const std::string& manifest,
                      const std::string& signature,
                      const std::function<bool(const PackageError&)>& refused) {
    // The archive is built before runs_within starts, so building it is not counted against the
    // headroom.
    const std::string archive = test::build_zip({{.name = "manifest.json", .data = manifest},
                                                 {.name = "signature.json", .data = signature}});
    // The lambda is true only when extraction failed and `refused` accepts the error, so an
    // accepted package makes the check false whatever memory it used.
    return velkor::test::runs_within(headroom, [&] {
      auto head = extract_bytes(archive);
      return !head && refused(head.error());
    });
  }

  TempDir dir_;
  test::TestSigner signer_;
};

TEST_F(UnpackTest, ExtractsVerifiedPackage) {
  std::vector<RawEntry> entries = parts().entries();
  // A bare folder entry has no line in the signed file list. Inserting one after the manifest
  // shows that folder entries are accepted and that lib/ still appears only once in the tree.
  entries.insert(entries.begin() + 1, RawEntry{.name = "lib/"});  // a directory entry
  auto head = extract(entries);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->name, "demo");
  EXPECT_EQ(test::tree(target()),
            (std::vector<std::string>{"lib/", "lib/app.so", "manifest.json", "signature.json",
                                      "ui/", "ui/index.html"}));
  EXPECT_EQ(test::read_file(target() / "lib/app.so"), "binary");
  EXPECT_EQ(test::read_file(target() / "manifest.json"), kManifest);
  // The whole cache folder holds nothing but demo, so the extraction's working folder was renamed
  // into place and not left beside it.
  EXPECT_EQ(test::tree(dir_.path() / "cache"),
            (std::vector<std::string>{"demo/", "demo/lib/", "demo/lib/app.so", "demo/manifest.json",
                                      "demo/signature.json", "demo/ui/",
                                      "demo/ui/index.html"}));  // no temporary folder left
}

// This calls extract_verified_package directly, not through extract(), because the cache already
// holds the target and the helper's empty-cache check would fail.
TEST_F(UnpackTest, RefusesExistingTarget) {
  fs::create_directories(target());
  const fs::path package = dir_.path() / "demo.vkp";
  test::write_file(package, test::build_zip(parts().entries()));
  auto head = extract_verified_package(package, target(), signer_.trust());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), PackageError::format("目标目录已存在: " + target().string()));
}

struct TamperCase {
  std::string label;
  // Changes the signed parts; returns the archive entries to write.
  std::function<std::vector<RawEntry>(PackageParts&, const test::TestSigner&)> tamper;
  // An empty value means the tampered package must still extract.
  std::optional<PackageError> error;  // none: the package still verifies
  // Printing only the label keeps gtest's failure output to the case's name.
  friend void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.label; }
};

class TamperCases : public UnpackTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(TamperCases, VerifiesOrRefuses) {
  PackageParts p = parts();
  // parts() gives each case a fresh copy; the tamper function may change it and re-sign it with
  // the signer it is handed.
  auto head = extract(GetParam().tamper(p, signer_));
  if (GetParam().error) {
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), *GetParam().error) << head.error().display();
  } else {
    EXPECT_TRUE(head) << head.error().display();
  }
}

// Decodes the signature and adds kOrder, as a little-endian number, into bytes 32 to 63. The carry
// moves from low to high bytes and the final carry is dropped, while the first 32 bytes are left
// alone. For example, if byte 32 is 0x20, then 0x20 + 0xed = 0x10d, so 0x0d is stored and 1 is
// carried into byte 33. The input must decode (value() is taken) to at least 64 bytes.
std::string add_scalar_order(std::string signature_b64) {
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                               0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string raw = core::base64_decode(signature_b64).value();
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(raw[32 + i]) + kOrder[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return core::base64_encode(raw);
}

// The signer is built once, on first use, and shared, so the key_id in the untrusted_signer
// expectation is the same one the tamper lambda signs with.
const test::TestSigner& other_signer() {
  static const test::TestSigner signer = test::make_signer();
  return signer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TamperCases,
    ::testing::Values(
        TamperCase{"untouched", [](PackageParts& p, auto&) { return p.entries(); }, {}},
        TamperCase{"signature_with_spaces",
                   [](PackageParts& p, auto&) {
                     // Whitespace around the signature text is tolerated: the case expects the
                     // package to verify.
                     p.block.signature = "  " + p.block.signature + "\n";
                     return p.entries();
                   },
                   {}},
        TamperCase{"manifest_listed_as_file",
                   [](PackageParts& p, const test::TestSigner& s) {
                     // A files line naming manifest.json with a digest of zeros, signed along with
                     // the rest, does not make the extraction fail.
                     p.block.files.push_back({"manifest.json", std::string(64, '0')});
                     p.resign(s);
                     return p.entries();
                   },
                   {}},
        TamperCase{"one_changed_byte",
                   [](PackageParts& p, auto&) {
                     // Flips the low bit of the first content byte of lib/app.so without
                     // re-signing, so only that file's digest disagrees.
                     p.files[0].second[0] ^= 1;
                     return p.entries();
                   },
                   PackageError::tampered("lib/app.so")},
        TamperCase{"manifest_changed",
                   [](PackageParts& p, auto&) {
                     // The signed block is unchanged, so its manifest_sha256 no longer matches the
                     // new manifest text.
                     p.manifest = R"({"name":"demo","version":"9.9.9","entry":"lib/app.so"})";
                     return p.entries();
                   },
                   PackageError::tampered("manifest.json")},
        TamperCase{"manifest_digest_upper_case",
                   [](PackageParts& p, const test::TestSigner& s) {
                     // Re-signing makes the signature valid over the upper-case digest, and the
                     // manifest is still refused as tampered, so digests are compared as exact
                     // lower-case text.
                     for (char& c : p.block.manifest_sha256) c = static_cast<char>(std::toupper(c));
                     p.resign(s);
                     return p.entries();
                   },
                   PackageError::tampered("manifest.json")},
        TamperCase{"unsigned_extra_file",
                   [](PackageParts& p, auto&) {
                     auto entries = p.entries();
                     // This entry is added to the archive but not to the signed list.
                     entries.insert(entries.begin() + 1, RawEntry{.name = "extra.so", .data = "x"});
                     return entries;
                   },
                   PackageError::format("包内存在未签名文件: extra.so")},
        TamperCase{"missing_signed_file",
                   [](PackageParts& p, auto&) {
                     // The file is dropped from the archive while the signed list still names it.
                     p.files.erase(p.files.begin());
                     return p.entries();
                   },
                   PackageError::format("签名清单包含缺失文件: lib/app.so")},
        TamperCase{"unsigned_and_missing",
                   [](PackageParts& p, auto&) {
                     // Only the archive entry is renamed, so the package has both an unsigned file
                     // and a missing signed file. The expected error names the unsigned one, so
                     // that check comes first.
                     p.files[0].first = "lib/other.so";
                     return p.entries();
                   },
                   PackageError::format("包内存在未签名文件: lib/other.so")},
        TamperCase{"signature_s_plus_l",
                   [](PackageParts& p, auto&) {
                     // A signature with kOrder added to its second half must be refused as a bad
                     // signature, not accepted.
                     p.block.signature = add_scalar_order(p.block.signature);
                     return p.entries();
                   },
                   PackageError::bad_signature()},
        TamperCase{"signature_too_short",
                   [](PackageParts& p, auto&) {
                     // 63 bytes decode fine but are the wrong length; this gets the same error as
                     // an undecodable signature.
                     p.block.signature = core::base64_encode(std::string(63, 'x'));
                     return p.entries();
                   },
                   PackageError::bad_signature()},
        TamperCase{"signature_not_base64",
                   [](PackageParts& p, auto&) {
                     // A signature that is not base64 is a bad signature, whereas a public key
                     // that is not base64 (below) is a format error carrying the decoder's text.
                     p.block.signature = "@@@@";
                     return p.entries();
                   },
                   PackageError::bad_signature()},
        TamperCase{"trusted_id_other_key",
                   [](PackageParts& p, const test::TestSigner& s) {
                     // Validly signed by another key, but naming the trusted key's id.
                     p.block.pubkey = other_signer().pubkey_b64;
                     // The block carries the other key and a signature that is valid for it, but
                     // the trusted key's id. The result is bad_signature, not success, so
                     // verification does not rest on the pubkey in the block alone.
                     p.resign(other_signer());
                     p.block.key_id = s.key_id;
                     return p.entries();
                   },
                   PackageError::bad_signature()},
        TamperCase{"untrusted_signer",
                   [](PackageParts& p, auto&) {
                     // Key, id and signature all come from the other signer, which is consistent
                     // but not in the trust store.
                     p.block.pubkey = other_signer().pubkey_b64;
                     p.block.key_id = other_signer().key_id;
                     p.resign(other_signer());
                     return p.entries();
                   },
                   PackageError::untrusted_signer(other_signer().key_id)},
        TamperCase{"wrong_algorithm_text",
                   [](PackageParts& p, auto&) {
                     // Differs from the expected algorithm name only in case, and is refused, so
                     // the name is compared case-sensitively.
                     p.block.algorithm = "Ed25519";
                     return p.entries();
                   },
                   PackageError::format("不支持的签名算法: Ed25519")},
        TamperCase{"pubkey_not_base64",
                   [](PackageParts& p, auto&) {
                     p.block.pubkey = "not base64";
                     return p.entries();
                   },
                   PackageError::format("公钥 base64 解码失败: not canonical padded Base64")},
        TamperCase{"lines_rearranged_through_a_tab_path",
                   [](PackageParts& p, auto&) {
                     // One listed path that spells out two signed lines: the signed text, and
                     // so the signature, stay the same.
                     const FileHash a = p.block.files[0];
                     // The error text shows the tab and newline as backslash escapes, and its
                     // digest is sha256_hex("binary") because a.sha256 is the digest of
                     // lib/app.so.
                     const FileHash b = p.block.files[1];
                     p.block.files = {{a.path + "\t" + a.sha256 + "\n" + b.path, b.sha256}};
                     auto entries = p.entries();
                     // Removes both file entries (indices 1 and 2) and puts a single entry under
                     // the combined path in their place.
                     entries.erase(entries.begin() + 1, entries.begin() + 3);
                     entries.insert(entries.begin() + 1,
                                    RawEntry{.name = p.block.files[0].path, .data = "<html>"});
                     return entries;
                   },
                   PackageError::format("包内路径不得含控制字符: lib/app.so\\t" +
                                        sha256_hex("binary") + "\\nui/index.html")}),
    [](const auto& info) { return info.param.label; });

// Each case names only an error kind, plus, optionally, its detail text.
struct ArchiveCase {
  std::string label;
  std::function<std::vector<RawEntry>(PackageParts&)> build;
  PackageError::Kind kind;
  // An empty detail skips the detail check in RefusesWithoutLeavingAnything.
  std::string detail;  // "" when only the kind is checked
  friend void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.label; }
};

class ArchiveCases : public UnpackTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveCases, RefusesWithoutLeavingAnything) {
  PackageParts p = parts();
  auto head = extract(GetParam().build(p));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, GetParam().kind) << head.error().display();
  if (!GetParam().detail.empty()) {
    EXPECT_EQ(head.error().detail, GetParam().detail);
  }
}

// The package with the app file entry changed by `edit`.
std::function<std::vector<RawEntry>(PackageParts&)> edit_app_entry(
    std::function<void(RawEntry&)> edit) {
  // Only entry 1, lib/app.so, is edited; the manifest and signature stay intact, so the refusal
  // comes from that entry.
  return [edit](PackageParts& p) {
    auto entries = p.entries();
    edit(entries[1]);
    return entries;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveCases,
    ::testing::Values(
        ArchiveCase{"encrypted", edit_app_entry([](RawEntry& e) { e.flags |= 1; }),
                    PackageError::Kind::kZip, ""},
        ArchiveCase{"bzip2", edit_app_entry([](RawEntry& e) { e.method = 12; }),
                    PackageError::Kind::kZip, ""},
        ArchiveCase{"bad_crc", edit_app_entry([](RawEntry& e) { e.crc = 0x12345678; }),
                    PackageError::Kind::kIo, ""},
        ArchiveCase{"bad_crc_stored", edit_app_entry([](RawEntry& e) {
                      // With method 0 (stored) the data is not inflated, yet a wrong CRC is still
                      // an I/O failure, so stored entries are checked too.
                      e.method = 0;
                      e.crc = 1;
                    }),
                    PackageError::Kind::kIo, ""},
        ArchiveCase{"bad_crc_manifest",
                    [](PackageParts& p) {
                      auto entries = p.entries();
                      // The manifest is read before the signature is checked, and a bad CRC there
                      // is still reported as I/O.
                      entries[0].crc = 7;
                      return entries;
                    },
                    PackageError::Kind::kIo, ""},
        ArchiveCase{"backslash_name", edit_app_entry([](RawEntry& e) { e.name = "lib\\app.so"; }),
                    PackageError::Kind::kFormat, "包内路径必须使用正斜杠: lib\\app.so"},
        ArchiveCase{"tab_in_name", edit_app_entry([](RawEntry& e) { e.name = "lib/a\tb"; }),
                    PackageError::Kind::kFormat, "包内路径不得含控制字符: lib/a\\tb"},
        ArchiveCase{"duplicate_name",
                    [](PackageParts& p) {
                      auto entries = p.entries();
                      // An exact second copy of the app entry.
                      entries.insert(entries.begin() + 1, entries[1]);
                      return entries;
                    },
                    PackageError::Kind::kFormat, "包内重复路径: lib/app.so"},
        ArchiveCase{"duplicate_after_trim",
                    [](PackageParts& p) {
                      auto entries = p.entries();
                      RawEntry copy = entries[1];
                      // Names are trimmed before duplicates are compared, so " lib/app.so" clashes
                      // with lib/app.so.
                      copy.name = " lib/app.so";
                      entries.push_back(copy);
                      return entries;
                    },
                    PackageError::Kind::kFormat, "包内重复路径: lib/app.so"},
        ArchiveCase{"name_with_spaces_cannot_be_opened",
                    edit_app_entry([](RawEntry& e) { e.name = " lib/app.so "; }),
                    PackageError::Kind::kFormat, "读取条目 lib/app.so 失败: No such file"},
        ArchiveCase{"no_signature",
                    [](PackageParts& p) {
                      // Drops the last entry, signature.json.
                      auto entries = p.entries();
                      entries.pop_back();
                      return entries;
                    },
                    PackageError::Kind::kFormat, "包内须恰好一个 signature.json"},
        ArchiveCase{"empty_archive", [](PackageParts&) { return std::vector<RawEntry>{}; },
                    PackageError::Kind::kFormat, "包内须恰好一个 manifest.json"},
        ArchiveCase{"signature_not_json",
                    [](PackageParts& p) {
                      auto entries = p.entries();
                      // A truncated JSON text makes parsing the signature fail with a format
                      // error.
                      entries.back().data = "{";
                      return entries;
                    },
                    PackageError::Kind::kFormat, ""},
        ArchiveCase{"manifest_declared_over_cap",
                    [](PackageParts& p) {
                      auto entries = p.entries();
                      // One byte over the manifest cap (262144 + 1 = 262145), refused from the
                      // declared size alone.
                      entries[0].declared_size = kMaxManifestBytes + 1;
                      return entries;
                    },
                    PackageError::Kind::kLimitExceeded,
                    "manifest.json 声明大小 262145B 超过 262144B 上限"},
        ArchiveCase{"signature_inflates_past_cap",
                    [](PackageParts& p) {
                      auto entries = p.entries();
                      // The entry declares 100 bytes but inflates to one zero byte past the cap
                      // (1028096), so the refusal comes from counting the real output.
                      entries.back() = RawEntry{.name = "signature.json",
                                                .zero_fill = kMaxSignatureBytes + 1,
                                                .declared_size = 100};
                      return entries;
                    },
                    PackageError::Kind::kLimitExceeded, "signature.json 超过 1028096B 上限"}),
    [](const auto& info) { return info.param.label; });

TEST_F(UnpackTest, NamesWithoutBit11AreCodePage437) {
  // 0x81 is "ü" in code page 437; with bit 11 the same name is stored as UTF-8.
  PackageParts p = test::make_parts(signer_, kManifest, {{"ü.txt", "a"}, {"é.txt", "b"}});
  auto entries = p.entries();
  // The signed list still names "ü.txt", but this entry's name is the single byte 0x81 without bit
  // 11, so it matches only if extraction reads it as code page 437.
  entries[1].name = "\x81.txt";
  // Setting bit 11 on the é entry keeps its UTF-8 bytes; read as code page 437 they would no
  // longer match its signed name.
  entries[2].flags = 1 << 11;
  auto head = extract(entries);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(test::read_file(target() / "ü.txt"), "a");
  EXPECT_EQ(test::read_file(target() / "é.txt"), "b");
}

TEST_F(UnpackTest, EntryCountLimit) {
  // Builds `app_files` empty files under f/ plus `folders` folder entries d0/, d1/, and so on.
  auto package_with = [&](int app_files, int folders) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < app_files; ++i) files.emplace_back("f/" + std::to_string(i), "");
    auto entries = test::make_parts(signer_, kManifest, files).entries();
    for (int i = 0; i < folders; ++i) entries.push_back({.name = "d" + std::to_string(i) + "/"});
    return entries;
  };
  // 2000 file entries, manifest and signature included; folders do not count.
  EXPECT_TRUE(extract(package_with(1998, 3)));
  // A successful extraction leaves target() behind, and the next extraction needs it gone.
  fs::remove_all(target());
  // 1999 files plus manifest and signature make 2001 file entries, one over the limit.
  auto head = extract(package_with(1999, 0));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), PackageError::limit_exceeded("条目数 2001 超上限 2000"));
}

TEST_F(UnpackTest, DeclaredSizeLimit) {
  PackageParts p = parts();
  auto entries = p.entries();
  std::uint64_t others = 0;
  for (const auto& e : entries) others += e.data.size();
  // `others` is the sum of every entry's real size except the app file's.
  others -= entries[1].data.size();
  // The declared sizes now add up to exactly kMaxTotalBytes (209715200), which fits in 32 bits.
  entries[1].declared_size = static_cast<std::uint32_t>(kMaxTotalBytes - others);
  // Exactly at the limit the declared sizes pass (the entry then fails for its real size).
  auto at_limit = extract(entries);
  ASSERT_FALSE(at_limit);
  // The declared size passes, but the real content, "binary" (6 bytes), does not match it, so the
  // failure is I/O.
  EXPECT_EQ(at_limit.error().kind, PackageError::Kind::kIo) << at_limit.error().display();

  // One byte over the limit: 209715201, as the expected text shows.
  entries[1].declared_size = *entries[1].declared_size + 1;
  auto over = extract(entries);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PackageError::limit_exceeded("解压总量 209715201B 超上限 209715200B"));
}

TEST_F(UnpackTest, BombThatLiesAboutItsSize) {
  // Deflate data that expands past the limit while the headers declare a few bytes.
  PackageParts p = test::make_parts(signer_, kManifest, {{"bomb", "tiny"}});
  auto entries = p.entries();
  // The entry declares 4 bytes but inflates to one zero byte past kMaxTotalBytes.
  entries[1] = RawEntry{.name = "bomb", .zero_fill = kMaxTotalBytes + 1, .declared_size = 4};
  const std::string archive = test::build_zip(entries);
  // The archive stays under 1 MiB, so the refusal must come from counting inflated bytes, not from
  // the archive's size.
  EXPECT_LT(archive.size(), 1u << 20);
  auto head = extract_bytes(archive);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), PackageError::limit_exceeded("实际解压量超上限（头声明不实）"));
}

// A package of a few KiB that inflates to a manifest or signature block at its cap with one long
// key over a long array is refused for want of a signature, in bounded memory (reading such a
// document once needed about 125 GB).
TEST_F(UnpackTest, LongKeyOverManyValuesIsReadInBoundedMemory) {
  // A key of a third of `cap` over an array of "1" filling the rest.
  auto heavy = [](std::size_t cap) {
    // A key of cap/3 'k' characters; for the manifest cap, 262144 / 3 = 87381. The caller's prefix
    // opens the quote that the `":[` here closes.
    std::string text = std::string(cap / 3, 'k') + R"(":[)";
    // Appends "1" then ",1" until fewer than 40 bytes remain before the cap, leaving room for the
    // closing "]}".
    for (bool first = true; text.size() + 40 < cap; first = false) text += first ? "1" : ",1";
    return text + "]}";
  };
  struct Case {
    const char* label;
    std::string manifest;
    std::string signature;
    std::string error;
  };
  // Both cases expect the same error about signature.json: the manifest case pairs the heavy
  // manifest with a "{}" block, and the signature case's block holds only the heavy key.
  const Case cases[] = {
      {"manifest", R"({"name":"a",")" + heavy(kMaxManifestBytes), "{}",
       "signature.json 解析失败: missing field"},
      {"signature", kManifest, R"({")" + heavy(kMaxSignatureBytes),
       "signature.json 解析失败: missing field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Keeps both texts within their caps, so any refusal comes from their content, not from a size
    // limit.
    ASSERT_LE(c.manifest.size(), kMaxManifestBytes);
    ASSERT_LE(c.signature.size(), kMaxSignatureBytes);
    EXPECT_TRUE(
        refused_within(std::size_t{256} << 20, c.manifest, c.signature, [&](const PackageError& e) {
          return e.kind == PackageError::Kind::kFormat && e.detail.starts_with(c.error);
        }));
  }
}

// signature.json is read before its signature is checked: at its cap, whatever its shape, it
// costs a small multiple of itself (one that inflates from a few KiB to 8 MiB once cost 0.5 GB
// at start-up), and a manifest at its cap costs a few MiB at most.
TEST_F(UnpackTest, ControlFilesAtTheirCapsAreReadInBoundedMemory) {
  // `open` + `unit` repeated up to `cap` + `close`.
  auto filled = [](std::size_t cap, const std::string& open, const std::string& unit,
                   const std::string& close) {
    // Adds `unit` while text, unit and close still fit in cap, then drops a trailing comma. With
    // cap 10, "[", "1," and "]" this gives "[1,1,1,1" and then "[1,1,1,1]", which is 9 bytes.
    std::string text = open;
    while (text.size() + unit.size() + close.size() <= cap) text += unit;
    if (text.ends_with(',')) text.pop_back();
    return text + close;
  };
  // The block's scalar fields with placeholder values; each signature case appends its own members
  // after them.
  const std::string block_head =
      R"({"algorithm":"ed25519","key_id":"k","pubkey":"p","signed_at":1,)"
      R"("manifest_sha256":"m","signature":"s",)";
  struct Case {
    const char* label;
    std::string manifest;
    std::string signature;
    std::size_t headroom;
  };
  // Headroom of 8 × 1028096 bytes, about 7.8 MiB, for blocks; 64 × 262144 bytes, exactly 16 MiB,
  // for manifests.
  const std::size_t block_room = 8 * kMaxSignatureBytes;
  const std::size_t manifest_room = 64 * kMaxManifestBytes;
  const Case cases[] = {
      {"signature: files of empty entries", kManifest,
       filled(kMaxSignatureBytes, block_head + R"("files":[)", R"({"path":"","sha256":""},)", "]}"),
       block_room},
      {"signature: an unknown member of empty texts", kManifest,
       filled(kMaxSignatureBytes, R"({"x":[)", R"("",)", "]}"), block_room},
      {"signature: an unknown member of empty objects", kManifest,
       filled(kMaxSignatureBytes, R"({"x":[)", "{},", "]}"), block_room},
      {"signature: many unknown members", kManifest,
       [&] {
         // Builds "0":0, "1":0 and so on until fewer than 20 bytes remain before the cap, then
         // closes the object.
         std::string text = "{";
         for (int i = 0; text.size() + 20 < kMaxSignatureBytes; ++i) {
           text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
         }
         return text + "}";
       }(),
       block_room},
      {"manifest: an unknown member of empty texts",
       filled(kMaxManifestBytes, R"({"name":"demo","x":[)", R"("",)", "]}"), "{}", manifest_room},
      {"manifest: an entry of empty texts",
       filled(kMaxManifestBytes, R"({"name":"demo","entry":[)", R"("",)", "]}"), "{}",
       manifest_room},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LE(c.manifest.size(), kMaxManifestBytes);
    ASSERT_LE(c.signature.size(), kMaxSignatureBytes);
    EXPECT_TRUE(refused_within(c.headroom, c.manifest, c.signature,
                               [](const PackageError& e) {
                                 // Either refusal counts: a format error, or an untrusted signer
                                 // for the placeholder key id "k".
                                 return e.kind == PackageError::Kind::kFormat ||
                                        e.kind == PackageError::Kind::kUntrustedSigner;
                               }))
        << "more than " << (c.headroom >> 20) << " MiB, or not refused";
  }
}

TEST_F(UnpackTest, SizeThatLiesBelowTheLimitFailsAtTheEntryEnd) {
  PackageParts p = parts();
  auto entries = p.entries();
  // Declares 2 bytes for the 6-byte content, which is below every limit, so the mismatch shows
  // only when the entry ends.
  entries[1].declared_size = 2;
  auto head = extract(entries);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, PackageError::Kind::kIo) << head.error().display();
}

TEST_F(UnpackTest, UnreadablePackages) {
  // A package file that does not exist is an I/O error; it bypasses extract() since nothing is
  // written.
  auto missing = extract_verified_package(dir_.path() / "none.vkp", target(), signer_.trust());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PackageError::Kind::kIo);
  // Bytes that are not a ZIP archive give a ZIP error, not an I/O error.
  auto garbage = extract_bytes("this is not a zip archive");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, PackageError::Kind::kZip);
}

// The host-facing operation: cache folder, trust store on disk, min_framework, entry rewrite.
class UnpackToCacheTest : public UnpackTest {
 protected:
  // Saves the fixture's trust store as trust/keys.json, so unpack_and_verify_package loads the
  // same keys from trust_dir().
  UnpackToCacheTest() {
    TrustStore trust = signer_.trust();
    trust.path = trust_dir() / "keys.json";
    EXPECT_TRUE(save_trust_store(trust));
  }
  fs::path apps() const { return dir_.path() / "apps"; }
  fs::path trust_dir() const { return dir_.path() / "trust"; }
  // The folder is named after the package file's stem, demo-1.0.0, not after the manifest name.
  fs::path cache() const { return apps() / ".vkp-cache" / "demo-1.0.0"; }

  std::expected<UnpackedPackage, std::string> install(const std::string& manifest,
                                                      std::string_view name = "demo-1.0.0.vkp") {
    // The package is written inside the apps folder itself, next to where .vkp-cache will be.
    const fs::path package = apps() / name;
    test::write_file(
        package,
        test::build_zip(test::make_parts(signer_, manifest, {{"lib/app.so", "binary"}}).entries()));
    return unpack_and_verify_package(package, apps(), trust_dir());
  }
};

TEST_F(UnpackToCacheTest, UnpacksAndReducesEntry) {
  // The name is padded with spaces, "zeta" is an unknown member, and the entry maps systems to
  // files.
  auto unpacked = install(
      R"({"name":" demo ","version":"1.0.0","zeta":1,
          "entry":{"windows":"app.dll","*":"any.so","linux":"lib/app.so"}})");
  ASSERT_TRUE(unpacked) << unpacked.error();
  // The returned name is trimmed, while the rewritten file below keeps " demo ".
  EXPECT_EQ(unpacked->name, "demo");
  EXPECT_EQ(unpacked->version, "1.0.0");
  EXPECT_EQ(unpacked->dir, cache());
  // The rewritten manifest has sorted keys and two-space indent, keeps the unknown member, and has
  // the entry reduced to a one-element array holding the linux file rather than the "*" fallback.
  EXPECT_EQ(test::read_file(cache() / "manifest.json"), R"({
  "entry": [
    "lib/app.so"
  ],
  "name": " demo ",
  "version": "1.0.0",
  "zeta": 1
})");

  // Installing into the same stem replaces the cache. Without a version there is no version key,
  // and a plain entry string is also rewritten into an array.
  unpacked = install(R"({"name":"demo","entry":"lib/app.so"})");
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(test::read_file(cache() / "manifest.json"),
            "{\n  \"entry\": [\n    \"lib/app.so\"\n  ],\n  \"name\": \"demo\"\n}");

  // An entry object with no key for this system is left alone, and the manifest is cached exactly
  // as packaged.
  const std::string untouched = R"({"name":"demo","entry":{"windows":"app.dll"}})";
  ASSERT_TRUE(install(untouched));
  EXPECT_EQ(test::read_file(cache() / "manifest.json"), untouched);
}

TEST_F(UnpackToCacheTest, MinimumFrameworkVersion) {
  // The current framework is 1.0.4 (see the error below): an equal version and the shorter "1.0"
  // are both accepted.
  EXPECT_TRUE(install(R"({"name":"demo","vkp":{"min_framework":"1.0.4"}})"));
  EXPECT_TRUE(install(R"({"name":"demo","vkp":{"min_framework":"1.0"}})"));
  auto refused = install(R"({"name":"demo","vkp":{"min_framework":"1.0.5"}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "需要框架 ≥ 1.0.5（当前 1.0.4）");
  // A refusal after extraction still removes the cache folder.
  EXPECT_FALSE(fs::exists(cache()));
}

// A manifest within the cap whose rewritten, indented form would pass it: the host could
// never read the cached manifest, so the package is refused here and nothing stays cached.
TEST_F(UnpackToCacheTest, EntryRewriteThatWouldPassTheManifestCapIsRefused) {
  // Many "[0]" arrays keep the raw text under the cap, but each takes several indented lines once
  // rewritten.
  std::string manifest = R"({"name":"demo","version":"1.0.0","entry":{"linux":"lib/app.so"},"x":[)";
  while (manifest.size() + 8 < kMaxManifestBytes) manifest += "[0],";
  manifest += "[0]]}";
  ASSERT_LE(manifest.size(), kMaxManifestBytes);

  auto refused = install(manifest);
  ASSERT_FALSE(refused) << "installed; the cached manifest holds "
                        << fs::file_size(cache() / "manifest.json") << " bytes";
  // The refusal comes from writing the rewritten manifest, not from reading the package.
  EXPECT_TRUE(refused.error().starts_with("清单序列化失败: 写出 ")) << refused.error();
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(UnpackToCacheTest, OldCacheGoesEvenWhenTheNewPackageFails) {
  // Content from an earlier install that the new package does not contain.
  test::write_file(cache() / "stale.txt", "old");
  const fs::path package = apps() / "demo-1.0.0.vkp";
  PackageParts p = parts();
  // Only the algorithm text is changed; the package is refused during verification.
  p.block.algorithm = "rsa";
  test::write_file(package, test::build_zip(p.entries()));
  auto refused = unpack_and_verify_package(package, apps(), trust_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "验签/解包失败: 包格式错误: 不支持的签名算法: rsa");
  EXPECT_FALSE(fs::exists(cache()));
  // The old cache folder goes too, and nothing else, such as a temporary folder, is left in
  // .vkp-cache.
  EXPECT_EQ(test::tree(apps() / ".vkp-cache"), std::vector<std::string>{});
}

TEST_F(UnpackToCacheTest, ErrorTexts) {
  // A stem with a space is refused before the package is read.
  auto bad_stem = install(R"({"name":"demo"})", "demo 1.vkp");
  ASSERT_FALSE(bad_stem);
  EXPECT_TRUE(bad_stem.error().starts_with(".vkp 文件名 stem 非法")) << bad_stem.error();

  const fs::path package = apps() / "demo-1.0.0.vkp";
  auto other = test::make_signer();
  // The other signer's package has no app files and its key is not in the saved store.
  test::write_file(package, test::build_zip(test::make_parts(other, kManifest, {}).entries()));
  auto untrusted = unpack_and_verify_package(package, apps(), trust_dir());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "验签/解包失败: 签名者密钥不在信任库: " + other.key_id);

  // Replaces the store with a key record lacking its other fields, so loading the store fails
  // before any verification.
  test::write_file(trust_dir() / "keys.json", R"({"keys":[{"key_id":"x"}]})");
  auto no_trust = unpack_and_verify_package(package, apps(), trust_dir());
  ASSERT_FALSE(no_trust);
  EXPECT_TRUE(
      no_trust.error().starts_with("信任库加载失败: 包格式错误: trust/keys.json 解析失败: "))
      << no_trust.error();
}

// An install killed with SIGKILL at any point, in the middle of the extraction or at a random
// moment: the next start's install gives the package's files and nothing else in the cache
// (no temporary folder of a cut-off extraction stays behind).
TEST_F(UnpackToCacheTest, KilledInstallLeavesAConsistentCacheForTheNextStart) {
  std::vector<std::pair<std::string, std::string>> files;
  // A fixed seed makes the file contents and the sleep times the same on every run.
  std::mt19937 random(28);
  for (int i = 0; i < 120; ++i) {
    // Each part is 16384 bytes of values 0 to 15; 120 parts give 1966080 bytes to extract.
    std::string content(16 << 10, '\0');
    for (auto& c : content) c = static_cast<char>(random() % 16);
    files.emplace_back("lib/part" + std::to_string(i) + ".bin", std::move(content));
  }
  files.emplace_back("lib/app.so", "binary");
  const fs::path package = apps() / "demo-1.0.0.vkp";
  test::write_file(package, test::build_zip(test::make_parts(signer_, kManifest, files).entries()));
  // The expected listing from test::tree is sorted, so it is sorted too once the part paths are
  // added.
  std::vector<std::string> expected{"demo-1.0.0/", "demo-1.0.0/lib/", "demo-1.0.0/manifest.json",
                                    "demo-1.0.0/signature.json"};
  for (const auto& [name, content] : files) expected.push_back("demo-1.0.0/" + name);
  std::sort(expected.begin(), expected.end());

  // Looks for a ".vkptmp-" folder in .vkp-cache; an error while listing ends the scan with false.
  auto temporary_exists = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(apps() / ".vkp-cache", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().find(".vkptmp-") != std::string::npos) return true;
    }
    return false;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child installs in a loop until it is killed, so it never reaches the test's
      // assertions.
      for (;;) (void)unpack_and_verify_package(package, apps(), trust_dir());
    }
    // Even rounds wait until an extraction's temporary folder exists, so the kill lands
    // mid-extraction; odd rounds kill after up to 150 ms.
    if (round % 2 == 0) {
      // In the middle of an extraction.
      EXPECT_TRUE(velkor::test::eventually(temporary_exists));
    } else {
      ::usleep(static_cast<useconds_t>(random() % 150'000));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal, not exited on its own.
    ASSERT_TRUE(WIFSIGNALED(status));

    // The parent's install must first clear whatever the killed child left, then produce exactly
    // the expected tree.
    auto next = unpack_and_verify_package(package, apps(), trust_dir());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(test::tree(apps() / ".vkp-cache"), expected);
    EXPECT_EQ(test::read_file(cache() / "lib" / "part7.bin"), files[7].second);
  }
}

TEST(CopyDirTreeTest, CopiesNestedFolders) {
  TempDir dir;
  test::write_file(dir.path() / "from/a/b.txt", "b");
  test::write_file(dir.path() / "from/c.txt", "c");
  // Neither x nor x/to exists, so the copy must create the destination with its ancestors.
  ASSERT_TRUE(copy_dir_tree(dir.path() / "from", dir.path() / "x/to"));
  EXPECT_EQ(test::tree(dir.path() / "x/to"), (std::vector<std::string>{"a/", "a/b.txt", "c.txt"}));
  EXPECT_EQ(test::read_file(dir.path() / "x/to/a/b.txt"), "b");
  // A missing source returns an error rather than an empty copy.
  EXPECT_FALSE(copy_dir_tree(dir.path() / "missing", dir.path() / "y"));
}

}  // namespace
}  // namespace velkor::vkp
