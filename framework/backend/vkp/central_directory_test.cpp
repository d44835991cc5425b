// Archives that lie about their central directory in their end records: refused from what they
// declare, before the zip library reads the directory; packages that tell the truth still unpack.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "testing/memory_cap.h"
#include "testing/vkp_test_support.h"
#include "vkp/archive.h"
#include "vkp/unpack.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;

// Appends `value` little-endian, low byte first, keeping only its lowest `bytes` bytes: put(out,
// 0x0314, 2) appends 0x14 then 0x03.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads `bytes` bytes at `at` as a little-endian number, building it from the highest byte down:
// bytes 14 03 give 0x0314. The caller keeps at + bytes within `in`.
std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(in[at + i]);
  return value;
}

// A central header for an empty stored entry whose local header is at offset 0, followed by
// `comment_length` bytes of comment.
std::string central_header(std::string_view name, std::size_t comment_length = 0) {
  // The fixed part is 46 bytes (signature, six 2-byte fields, three 4-byte fields, five 2-byte
  // fields, two 4-byte fields), so a header is 46 + name + comment bytes long.
  std::string h;
  put(h, 0x02014b50, 4);
  put(h, 0x0314, 2);  // made by Unix, 2.0
  put(h, 20, 2);      // needed
  put(h, 0, 2);       // flags
  put(h, 0, 2);       // stored
  put(h, 0, 2);       // time
  put(h, 0x0021, 2);  // date
  put(h, 0, 4);       // CRC-32
  put(h, 0, 4);       // compressed size
  put(h, 0, 4);       // size
  put(h, name.size(), 2);
  put(h, 0, 2);  // extra
  put(h, comment_length, 2);
  put(h, 0, 2);  // disk
  put(h, 0, 2);  // internal attributes
  put(h, 0, 4);  // external attributes
  put(h, 0, 4);  // local header offset
  h += name;
  h.append(comment_length, 'c');
  return h;
}

// The local header every tiny entry points at.
std::string local_header() {
  // Parts::tiny makes this the whole body, so it is what every header's offset 0 names.
  std::string h;
  put(h, 0x04034b50, 4);
  put(h, 20, 2);
  for (int i = 0; i < 5; ++i) put(h, i == 4 ? 0x0021 : 0, 2);  // flags, method, time, date
  put(h, 0, 4);
  put(h, 0, 4);
  put(h, 0, 4);
  put(h, 1, 2);  // name length
  put(h, 0, 2);
  return h + "a";
}

// `files` headers named f<i> then `folders` named d<i>/.
std::string tiny_directory(std::size_t files, std::size_t folders = 0) {
  std::string directory;
  // Reserves room for names of up to 9 bytes per header, which covers the seven-character names of
  // the million-entry case and spares repeated regrowth of a string of some 50 MB.
  directory.reserve((files + folders) * (central_header("").size() + 9));
  for (std::size_t i = 0; i < files; ++i) directory += central_header("f" + std::to_string(i));
  for (std::size_t i = 0; i < folders; ++i) {
    directory += central_header("d" + std::to_string(i) + "/");
  }
  return directory;
}

// The 22-byte end record: signature, two disk numbers, the entries on this disk, the total,
// directory size, directory offset and comment length. Only the comment's length is written; the
// caller appends its bytes.
std::string end_record(std::uint64_t here, std::uint64_t total, std::uint64_t size,
                       std::uint64_t offset, std::size_t comment_length = 0) {
  std::string r;
  put(r, 0x06054b50, 4);
  put(r, 0, 2);
  put(r, 0, 2);
  put(r, here, 2);
  put(r, total, 2);
  put(r, size, 4);
  put(r, offset, 4);
  put(r, comment_length, 2);
  return r;
}

// A 56-byte ZIP64 record followed by a 20-byte locator whose offset field holds `at`, where the
// record must start. Both of the record's counts are `count`.
std::string zip64_records(std::uint64_t at, std::uint64_t count, std::uint64_t size,
                          std::uint64_t offset) {
  std::string r;
  put(r, 0x06064b50, 4);
  // 56 bytes less the 4-byte signature and this 8-byte field.
  put(r, 44, 8);  // the record's size after this field
  put(r, 45, 2);
  put(r, 45, 2);
  put(r, 0, 4);
  put(r, 0, 4);
  put(r, count, 8);
  put(r, count, 8);
  put(r, size, 8);
  put(r, offset, 8);
  put(r, 0x07064b50, 4);  // the locator
  put(r, 0, 4);
  put(r, at, 8);
  put(r, 1, 4);
  return r;
}

// Sums the sizes first so the result is allocated once, which matters for directories of tens of
// MB.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string whole;
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  whole.reserve(size);
  for (std::string_view piece : pieces) whole += piece;
  return whole;
}

// An archive split where its directory starts: what comes before, the directory, its entries.
struct Parts {
  std::string body;
  std::string directory;
  std::uint64_t count;

  static Parts of(const std::string& archive) {
    // Assumes a trailing end record with no comment. In it the total count is at +10, the
    // directory size at +12 and the offset at +16.
    const std::size_t end = archive.size() - 22;
    const std::size_t offset = get(archive, end + 16, 4);
    return {archive.substr(0, offset), archive.substr(offset, get(archive, end + 12, 4)),
            get(archive, end + 10, 2)};
  }
  static Parts tiny(std::size_t files, std::size_t folders = 0) {
    // The body is one local header, so the directory starts right after it.
    return {local_header(), tiny_directory(files, folders), files + folders};
  }
  std::uint64_t offset() const { return body.size(); }
  std::uint64_t size() const { return directory.size(); }

  // Body and directory, an end record declaring `declared` entries, and `comment`.
  std::string ending(std::uint64_t declared, const std::string& comment = "") const {
    // `declared` fills both the this-disk and the total count.
    return joined({body, directory,
                   end_record(declared, declared, size(), offset(), comment.size()), comment});
  }
  std::string honest(const std::string& comment = "") const { return ending(count, comment); }
  // Body and directory, ZIP64 records declaring `declared64` entries and an end record whose
  // counts are `declared16` (0xFFFF: see the ZIP64 record).
  std::string zip64(std::uint64_t declared64, std::uint64_t declared16 = 0xFFFF) const {
    // The ZIP64 record starts right after the directory. The end record then gives 0xFFFFFFFF for
    // size and offset, leaving both to the ZIP64 record.
    const std::uint64_t at = body.size() + directory.size();
    return joined({body, directory, zip64_records(at, declared64, size(), offset()),
                   end_record(declared16, declared16, 0xFFFFFFFF, 0xFFFFFFFF)});
  }
};

// `archive`, ended by ZIP64 records and an end record, with its locator pointing at `at`.
std::string locator_pointing_at(std::string archive, std::uint64_t at) {
  std::string field;
  put(field, at, 8);
  // The locator starts 22 + 20 bytes from the end, and its record offset sits 8 bytes into it.
  return archive.replace(archive.size() - 22 - 20 + 8, 8, field);
}

class CentralDirectoryTest : public ::testing::Test {
 protected:
  CentralDirectoryTest() : signer_(test::make_signer()) {}

  // A signed package of three entries, split at its directory.
  Parts package() const {
    // Splitting the built package lets each case keep its body and directory and write its own end
    // records.
    return Parts::of(
        test::build_zip(test::make_parts(signer_, R"({"name":"demo","entry":"lib/app.so"})",
                                         {{"lib/app.so", "binary"}})
                            .entries()));
  }

  fs::path write(const std::string& archive) const {
    // Every call writes to the same path, so each archive replaces the last.
    const fs::path path = dir_.path() / "demo.vkp";
    test::write_file(path, archive);
    return path;
  }

  PackageResult<ManifestHead> extract(const std::string& archive) const {
    const fs::path target = dir_.path() / "cache" / "demo";
    // Clears what an earlier case unpacked, so success is judged from a fresh target.
    fs::remove_all(target);
    return extract_verified_package(write(archive), target, signer_.trust());
  }

  test::TempDir dir_;
  test::TestSigner signer_;
};

// Built from the same text the unpacker reports, so a case compares whole error messages.
PackageError too_many(std::uint64_t count, std::uint64_t limit) {
  return PackageError::limit_exceeded("条目数 " + std::to_string(count) + " 超上限 " +
                                      std::to_string(limit));
}

struct EndCase {
  std::string label;
  std::function<std::string(const Parts& package)> archive;
  // An empty optional means the case must unpack and be named "demo".
  std::optional<PackageError> error;  // none: the package unpacks
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }
};

class EndCases : public CentralDirectoryTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndCases, RefusedFromWhatTheEndRecordsDeclare) {
  const std::string archive = GetParam().archive(package());
  auto head = extract(archive);
  if (!GetParam().error) {
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(head->name, "demo");
    return;
  }
  ASSERT_FALSE(head) << "unpacked an archive of " << archive.size() << " bytes";
  EXPECT_EQ(head.error().display(), GetParam().error->display());
  // The head reader opens the archive the same way.
  auto read = read_package_head(write(archive));
  ASSERT_FALSE(read) << "read the head of " << read->name;
  EXPECT_EQ(read.error().display(), GetParam().error->display());
}

// Too large for the record's 2-byte fields, so only a ZIP64 record can declare it.
constexpr std::uint64_t kTwoToThe40 = std::uint64_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Table, EndCases,
    ::testing::Values(
        EndCase{"honest", [](const Parts& p) { return p.honest(); }, {}},
        EndCase{"honest_zip64", [](const Parts& p) { return p.zip64(p.count); }, {}},
        EndCase{"zip64_with_its_counts_in_the_end_record_too",
                [](const Parts& p) { return p.zip64(p.count, p.count); },
                {}},
        EndCase{"comment_holding_a_copy_of_the_end_record",
                [](const Parts& p) { return p.honest(end_record(3, 3, p.size(), p.offset())); },
                {}},
        EndCase{"comment_holding_a_record_whose_directory_is_past_the_file",
                [](const Parts& p) { return p.honest(end_record(2, 2, 100, 1 << 30)); },
                {}},
        EndCase{"fifteen_copies_in_the_comment",
                [](const Parts& p) {
                  std::string comment;
                  // With the real record these are 16 records naming the directory, which is still
                  // allowed.
                  for (int i = 0; i < 15; ++i) comment += end_record(3, 3, p.size(), p.offset());
                  return p.honest(comment);
                },
                {}},
        EndCase{"declares_65535", [](const Parts& p) { return p.ending(65'535); },
                too_many(65'535, kMaxArchiveEntries)},
        EndCase{"declares_one_over_the_entry_limit",
                [](const Parts& p) { return p.ending(kMaxArchiveEntries + 1); },
                too_many(kMaxArchiveEntries + 1, kMaxArchiveEntries)},
        EndCase{"zip64_declares_a_million", [](const Parts& p) { return p.zip64(1'000'000); },
                too_many(1'000'000, kMaxArchiveEntries)},
        EndCase{"zip64_declares_2_to_the_40", [](const Parts& p) { return p.zip64(kTwoToThe40); },
                too_many(kTwoToThe40, kMaxArchiveEntries)},
        EndCase{"end_record_says_3_zip64_says_2_to_the_40",
                [](const Parts& p) { return p.zip64(kTwoToThe40, 3); },
                too_many(kTwoToThe40, kMaxArchiveEntries)},
        EndCase{"end_record_says_5000_zip64_says_3",
                [](const Parts& p) { return p.zip64(3, 5000); },
                too_many(5000, kMaxArchiveEntries)},
        EndCase{"end_record_says_2_zip64_says_3", [](const Parts& p) { return p.zip64(3, 2); },
                PackageError::zip("结束记录与 ZIP64 结束记录不符")},
        EndCase{"comment_holding_a_record_that_declares_65535",
                [](const Parts& p) {
                  // A record found inside the comment is checked like the last one, so its count
                  // alone refuses the archive.
                  return p.honest(end_record(65'535, 65'535, p.size(), p.offset()));
                },
                too_many(65'535, kMaxArchiveEntries)},
        EndCase{"honest_record_in_the_comment_of_one_that_declares_65535",
                [](const Parts& p) {
                  const std::string honest = end_record(3, 3, p.size(), p.offset());
                  // The outer record declares 65,535 entries and the honest record sits in its
                  // comment. Either is enough to refuse, and the honest one does not rescue the
                  // archive.
                  return p.body + p.directory +
                         end_record(65'535, 65'535, p.size(), p.offset(), honest.size()) + honest;
                },
                too_many(65'535, kMaxArchiveEntries)},
        EndCase{"sixteen_copies_in_the_comment",
                [](const Parts& p) {
                  std::string comment;
                  // Sixteen copies plus the real record make 17, one over the limit named in the
                  // expected message.
                  for (int i = 0; i < 16; ++i) comment += end_record(3, 3, p.size(), p.offset());
                  return p.honest(comment);
                },
                PackageError::limit_exceeded("结束记录数超上限 16")},
        EndCase{"directory_past_the_file",
                [](const Parts& p) {
                  // The declared offset of 1 GiB lies beyond this small file.
                  return p.body + p.directory + end_record(3, 3, p.size(), 1 << 30);
                },
                PackageError::zip("中央目录超出文件范围")},
        EndCase{"directory_running_into_the_end_record",
                [](const Parts& p) {
                  // One byte more would make the directory overlap the end record that follows it,
                  // which the directory must end before.
                  return p.body + p.directory + end_record(3, 3, p.size() + 1, p.offset());
                },
                PackageError::zip("中央目录超出文件范围")},
        EndCase{"directory_size_wrapping_around",
                [](const Parts& p) {
                  // The declared size is far larger than the whole file.
                  return p.body + p.directory + end_record(3, 3, 0xFFFFFFFF, p.offset());
                },
                PackageError::zip("中央目录超出文件范围")},
        EndCase{"zip64_locator_pointing_past_the_file",
                [](const Parts& p) { return locator_pointing_at(p.zip64(p.count), 1 << 30); },
                PackageError::zip("找不到 ZIP64 结束记录")},
        EndCase{"zip64_locator_pointing_at_the_directory",
                [](const Parts& p) { return locator_pointing_at(p.zip64(p.count), p.offset()); },
                PackageError::zip("找不到 ZIP64 结束记录")},
        EndCase{"directory_that_is_not_central_headers",
                [](const Parts& p) {
                  // The size and offset are truthful, but walking the bytes finds no header
                  // signature.
                  return p.body + std::string(p.size(), 'x') +
                         end_record(3, 3, p.size(), p.offset());
                },
                PackageError::zip("中央目录损坏")},
        EndCase{"directory_over_its_byte_limit",
                [](const Parts& p) {
                  // Whole central headers with long comments, declared honestly.
                  std::string directory;
                  // Fills with headers that have long comments until the space left is under two
                  // of them, so few headers are needed to reach the limit.
                  for (int i = 0;; ++i) {
                    std::string header = central_header("a" + std::to_string(10'000 + i), 65'535);
                    const std::size_t rest = kMaxCentralDirectoryBytes + 1 - directory.size();
                    if (rest < 2 * header.size()) {
                      // 46 fixed bytes, the 1-byte name and rest - 47 comment bytes come to
                      // exactly `rest`. The directory therefore ends one byte over
                      // kMaxCentralDirectoryBytes, the 4,194,305 of the expected message.
                      header = central_header("z", rest - 47);
                      directory += header;
                      break;
                    }
                    directory += header;
                  }
                  // The count given to Parts is unused by ending(), which declares 64 entries.
                  return Parts{p.body, directory, 0}.ending(64);
                },
                PackageError::limit_exceeded("中央目录大小 4194305B 超上限 4194304B")},
        EndCase{"declares_10_holds_2001_files",
                [](const Parts&) { return Parts::tiny(2001).ending(10); },
                too_many(2001, kMaxFileEntries)},
        EndCase{"count_lies_low_by_65536",
                [](const Parts&) { return Parts::tiny(65'536 + 100).ending(100); },
                too_many(2001, kMaxFileEntries)},
        EndCase{"declares_1_holds_2000_files_and_2001_folders",
                [](const Parts&) { return Parts::tiny(2000, 2001).ending(1); },
                too_many(4001, kMaxArchiveEntries)},
        // Read and listed whole: only the control files are missing.
        EndCase{"holds_2000_files_and_2000_folders",
                [](const Parts&) { return Parts::tiny(2000, 2000).honest(); },
                PackageError::format("包内须恰好一个 manifest.json")}),
    [](const auto& info) { return info.param.label; });

// A package that really holds about a million tiny entries is refused before the zip library
// reads its directory, in a few MiB (reading that directory alone once took 337 MB; reading and
// listing it, 607 MB).
TEST_F(CentralDirectoryTest, MillionTinyEntriesAreRefusedUnread) {
  struct Case {
    const char* label;
    std::size_t entries;
    std::function<std::string(const Parts&)> archive;
    std::function<PackageError(const Parts&)> error;
  };
  // Each case's error is built from its own parts, since the second one depends on the real
  // directory size.
  const Case cases[] = {
      {"ZIP64 records declaring every entry", 1'000'000,
       [](const Parts& p) { return p.zip64(p.count); },
       [](const Parts&) { return too_many(1'000'000, kMaxArchiveEntries); }},
      // The zip library reads on past a count that lies low by a multiple of 65,536.
      {"an end record declaring a thousand", 1'000 + 15 * 65'536,
       [](const Parts& p) { return p.ending(1'000); },
       [](const Parts& p) {
         return PackageError::limit_exceeded("中央目录大小 " + std::to_string(p.size()) +
                                             "B 超上限 " +
                                             std::to_string(kMaxCentralDirectoryBytes) + "B");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only an initial value; the block below replaces it.
    PackageError error = PackageError::io("");
    fs::path path;
    {
      // The parts, tens of MB, go out of scope at the end of this block, before the capped run, so
      // the cap measures only the opening.
      const Parts parts = Parts::tiny(c.entries);
      error = c.error(parts);
      path = write(c.archive(parts));
    }
    std::string seen;
    // Runs the open under a 16 MiB cap (16 << 20 bytes). It passes only if the open fails with
    // exactly the expected error.
    const bool refused = velkor::test::runs_within(std::size_t{16} << 20, [&] {
      auto archive = ArchiveReader::open(path);
      return !archive && archive.error() == error;
    });
    // Only on failure, opens again without a cap to report what happened instead.
    if (!refused) {
      auto archive = ArchiveReader::open(path);
      seen = archive ? "opened, " + std::to_string(archive->entry_count()) + " entries"
                     : archive.error().display();
    }
    EXPECT_TRUE(refused) << "not refused within 16 MiB as \"" << error.display()
                         << "\"; without a cap: " << seen;
  }
}

}  // namespace
}  // namespace velkor::vkp
