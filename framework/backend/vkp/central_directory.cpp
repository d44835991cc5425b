/*
 * Vets a ZIP file's end records and central directories against the package limits before libzip
 * parses it. check_central_directory reads the tail where libzip searches and scans it backward
 * for end-record signatures. For each one, declared_directory locates the directory it names,
 * following a ZIP64 locator if present, and walk checks that directory header by header, with
 * results cached per directory. The check passes when any directory walks whole; otherwise it
 * reports the fault nearest the end. I/O errors, limit breaches and ZIP64 disagreements stop it at
 * once.
 */
#include "vkp/central_directory.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errno_text.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kLocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
// The longest comment, the end record and a ZIP64 locator: where the zip library looks.
constexpr std::uint64_t kTailBytes = 65'535 + kEndBytes + kLocatorBytes;

// Builds the value from the highest byte down: bytes 0x34 0x12 with bytes=2 give 0x1234.
std::uint64_t little_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}
std::uint32_t get16(const unsigned char* p) {
  return static_cast<std::uint32_t>(little_endian(p, 2));
}
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(little_endian(p, 4));
}
std::uint64_t get64(const unsigned char* p) { return little_endian(p, 8); }

PackageResult<void> read_at(int fd, const fs::path& path, std::uint64_t offset,
                            std::span<unsigned char> out) {
  // pread may return fewer bytes than asked, so the span advances until full; EINTR retries, and a
  // zero return means the file ended early.
  while (!out.empty()) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PackageError::io(core::errno_text(path.string(), errno)));
    if (n == 0) return std::unexpected(PackageError::io(path.string() + ": 读取中文件变短"));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

PackageError too_many(std::uint64_t count, std::size_t limit) {
  return PackageError::limit_exceeded("条目数 " + std::to_string(count) + " 超上限 " +
                                      std::to_string(limit));
}

struct Directory {
  std::uint64_t offset;
  std::uint64_t size;
  bool operator==(const Directory&) const = default;
};

// A record the zip library cannot take either, with why: passed over.
using PassedOver = std::expected<Directory, PackageError>;

// The directory that the end record at `tail[at]` names, its counts held to the limit; passed
// over when there is no ZIP64 record where its locator points, or when the directory is not in
// the file before the record. `tail` starts at file offset `tail_start`.
PackageResult<PassedOver> declared_directory(int fd, const fs::path& path,
                                             std::span<const unsigned char> tail,
                                             std::uint64_t tail_start, std::size_t at) {
  const unsigned char* record = tail.data() + at;
  // A locator sits immediately before the end record; the `at` check keeps that peek inside tail.
  const bool zip64 = at >= kLocatorBytes && get32(record - kLocatorBytes) == kZip64LocatorSignature;
  // These are the entry counts on this disk and in total; 0xFFFF is tolerated only with a locator,
  // as a placeholder for the ZIP64 value.
  const std::uint32_t counts[] = {get16(record + 8), get16(record + 10)};
  for (std::uint32_t count : counts) {
    if (count > kMaxArchiveEntries && !(zip64 && count == 0xFFFF)) {
      return std::unexpected(too_many(count, kMaxArchiveEntries));
    }
  }
  const std::uint64_t position = tail_start + at;
  Directory directory{get32(record + 16), get32(record + 12)};
  if (zip64) {
    const std::uint64_t locator = position - kLocatorBytes;
    // The ZIP64 end record must fit before the locator: a locator at 1000 accepts a start of at
    // most 944.
    const std::uint64_t start = get64(record - kLocatorBytes + 8);
    const PassedOver missing = std::unexpected(PackageError::zip("找不到 ZIP64 结束记录"));
    if (start > locator || locator - start < kZip64EndBytes) return missing;
    unsigned char z[kZip64EndBytes];
    if (auto r = read_at(fd, path, start, z); !r) return std::unexpected(r.error());
    if (get32(z) != kZip64EndSignature) return missing;
    const std::uint64_t counts64[] = {get64(z + 24), get64(z + 32)};
    for (std::uint64_t count : counts64) {
      if (count > kMaxArchiveEntries) return std::unexpected(too_many(count, kMaxArchiveEntries));
    }
    const Directory directory64{get64(z + 48), get64(z + 40)};
    // Each narrow field must be saturated or equal its 64-bit counterpart. A disagreement ends the
    // whole check, whereas a missing ZIP64 record only passes this record over.
    const bool agree = (counts[0] == 0xFFFF || counts[0] == counts64[0]) &&
                       (counts[1] == 0xFFFF || counts[1] == counts64[1]) &&
                       (directory.size == 0xFFFFFFFF || directory.size == directory64.size) &&
                       (directory.offset == 0xFFFFFFFF || directory.offset == directory64.offset);
    if (!agree) return std::unexpected(PackageError::zip("结束记录与 ZIP64 结束记录不符"));
    directory = directory64;
  }
  // The directory must end by the record: with the record at 1000, offset 900 and size 150 overrun
  // the 100 bytes there. Subtracting rather than adding avoids overflow.
  if (directory.offset > position || directory.size > position - directory.offset) {
    return PassedOver(std::unexpected(PackageError::zip("中央目录超出文件范围")));
  }
  return directory;
}

// Walks the central headers of `directory` (at most kMaxCentralDirectoryBytes) to its end:
// true when it is a sequence of whole headers, false when it is not, the limit error once the
// entries pass a limit.
PackageResult<bool> walk(int fd, const fs::path& path, const Directory& directory) {
  // The caller has already held directory.size to kMaxCentralDirectoryBytes, which bounds this
  // allocation.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(directory.size));
  if (auto r = read_at(fd, path, directory.offset, bytes); !r) return std::unexpected(r.error());
  std::size_t entries = 0;
  std::size_t files = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t left = bytes.size() - at;
    const unsigned char* header = bytes.data() + at;
    // A short remainder or a wrong signature yields false, not an error.
    if (left < kCentralHeaderBytes || get32(header) != kCentralHeaderSignature) return false;
    const std::size_t name = get16(header + 28);
    const std::size_t variable = name + get16(header + 30) + get16(header + 32);
    if (left - kCentralHeaderBytes < variable) return false;
    // A name ending in '/' or '\' counts as a directory, exempt from the file limit; an empty name
    // counts as a file.
    const unsigned char last = name == 0 ? 0 : header[kCentralHeaderBytes + name - 1];
    if (++entries > kMaxArchiveEntries) {
      return std::unexpected(too_many(entries, kMaxArchiveEntries));
    }
    if (last != '/' && last != '\\' && ++files > kMaxFileEntries) {
      return std::unexpected(too_many(files, kMaxFileEntries));
    }
    at += kCentralHeaderBytes + variable;
  }
  return true;
}

std::string no_zip_text() {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_NOZIP);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

PackageResult<void> check_central_directory(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(PackageError::io(core::errno_text(path.string(), errno)));
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // An empty file passes here and is left to libzip.
  if (file_size == 0) return {};
  const std::uint64_t tail_start = file_size > kTailBytes ? file_size - kTailBytes : 0;
  std::vector<unsigned char> tail(static_cast<std::size_t>(file_size - tail_start));
  if (auto r = read_at(fd, path, tail_start, tail); !r) return r;

  bool found = false;
  std::optional<PackageError> nearest_fault;  // of the record nearest the end
  std::size_t records = 0;
  std::vector<Directory> sound;
  std::vector<Directory> broken;
  // The scan starts at the last offset where a whole 22-byte record fits and decrements before
  // use: a 100-byte tail tries offsets 78 down to 0. A tail under 22 bytes tries none and ends in
  // the not-a-zip error.
  for (std::size_t at = tail.size() < kEndBytes ? 0 : tail.size() - kEndBytes + 1; at-- > 0;) {
    if (get32(tail.data() + at) != kEndSignature) continue;
    found = true;
    auto directory = declared_directory(fd, path, tail, tail_start, at);
    if (!directory) return std::unexpected(directory.error());
    if (!*directory) {
      // Because the scan runs backward, the first fault kept belongs to the record nearest the
      // end.
      if (!nearest_fault) nearest_fault = directory->error();
      continue;
    }
    const Directory& d = **directory;
    // Only records naming a usable directory count toward kMaxEndRecords, and the size limit is
    // checked before walk allocates.
    if (++records > kMaxEndRecords) {
      return std::unexpected(
          PackageError::limit_exceeded("结束记录数超上限 " + std::to_string(kMaxEndRecords)));
    }
    if (d.size > kMaxCentralDirectoryBytes) {
      return std::unexpected(
          PackageError::limit_exceeded("中央目录大小 " + std::to_string(d.size) + "B 超上限 " +
                                       std::to_string(kMaxCentralDirectoryBytes) + "B"));
    }
    // A directory already found sound is never walked again; a repeat of a broken one falls
    // through to set the fault if none is held yet.
    if (std::ranges::find(sound, d) != sound.end()) continue;
    if (std::ranges::find(broken, d) == broken.end()) {
      auto whole = walk(fd, path, d);
      if (!whole) return std::unexpected(whole.error());
      (*whole ? sound : broken).push_back(d);
      if (*whole) continue;
    }
    if (!nearest_fault) nearest_fault = PackageError::zip("中央目录损坏");
  }
  if (!found) return std::unexpected(PackageError::zip(no_zip_text()));
  // Every record found either yielded a sound directory or set nearest_fault, so the dereference
  // has a value here.
  if (sound.empty()) return std::unexpected(*nearest_fault);
  return {};
}

}  // namespace velkor::vkp
