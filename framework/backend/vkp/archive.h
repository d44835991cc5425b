// Reading package archives: entry names decoded as the ZIP format says (UTF-8 with flag bit 11,
// code page 437 without), only stored or Deflate entries without encryption, CRC-32 checked at
// the end of every entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vkp/format.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace velkor::vkp {

struct ArchiveEntry {
  std::string name;          // as stored, decoded to UTF-8
  std::uint64_t size = 0;    // declared uncompressed size
  std::uint16_t method = 0;  // compression method
  bool encrypted = false;
};

// One entry opened for reading.
class EntryReader {
 public:
  EntryReader(EntryReader&& other) noexcept;
  EntryReader& operator=(EntryReader&&) = delete;
  ~EntryReader();

  // Up to `max` bytes into `buffer`; 0 at the end. Io on a read failure or a CRC-32 mismatch.
  PackageResult<std::size_t> read(char* buffer, std::size_t max);
  // The uncompressed size the archive declares (the data may hold more or less).
  std::uint64_t declared_size() const { return declared_size_; }

 private:
  friend class ArchiveReader;
  EntryReader(zip_file_t* file, std::uint64_t declared_size)
      : file_(file), declared_size_(declared_size) {}
  zip_file_t* file_;
  std::uint64_t declared_size_;
};

class ArchiveReader {
 public:
  // Io when the file cannot be opened, Zip when its central directory cannot be read; first
  // the checks of check_central_directory (central_directory.h), so that the directory is
  // read only when what the archive declares about it keeps within the package limits.
  static PackageResult<ArchiveReader> open(const std::filesystem::path& path);

  ArchiveReader(ArchiveReader&& other) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) = delete;
  ~ArchiveReader();

  std::uint64_t entry_count() const;
  // The entry at `index`; Zip when it cannot be read, is encrypted or uses a compression
  // method other than stored (0) or Deflate (8).
  PackageResult<ArchiveEntry> entry(std::uint64_t index);
  // Opens the first entry, among those already listed with entry(), whose stored name equals
  // `name` exactly; the error is the archive's message ("No such file" when there is none).
  std::expected<EntryReader, std::string> open_entry(std::string_view name);

 private:
  explicit ArchiveReader(zip_t* zip) : zip_(zip) {}

  zip_t* zip_;
  struct Listed {
    std::uint64_t index;
    std::uint64_t size;
  };
  std::map<std::string, Listed, std::less<>> by_name_;  // stored name -> first such entry
};

// "条目 {} 实际大小 {}B 与声明的 {}B 不符": an entry whose data is longer or shorter than its
// headers say.
std::string size_mismatch(std::string_view name, std::uint64_t actual, std::uint64_t declared);

// Reads the entry `name` whole, at most `cap` bytes: Format "读取 {} 失败: {}" when it cannot
// be found or opened, LimitExceeded when its declared or actual size is above `cap`, Io on a
// read failure (a CRC-32 mismatch or a size other than the declared one included).
PackageResult<std::string> read_zip_entry(ArchiveReader& archive, std::string_view name,
                                          std::uint64_t cap);

}  // namespace velkor::vkp
