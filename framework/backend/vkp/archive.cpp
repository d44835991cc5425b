/*
 * Wraps libzip for reading package archives. open() vets the raw file with check_central_directory
 * before libzip parses it. entry() validates each entry and records it in by_name_. open_entry()
 * reaches only names already recorded, so callers must list entries first. read_zip_entry() drives
 * an EntryReader chunk by chunk under a byte cap. Both reader types release their libzip handle in
 * the destructor and null it in a moved-from object.
 */
#include "vkp/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "core/errno_text.h"
#include "vkp/central_directory.h"

namespace velkor::vkp {
namespace {

// Gets libzip's message for a code through a temporary zip_error_t, finalized after its text is
// copied.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

EntryReader::EntryReader(EntryReader&& other) noexcept
    : file_(other.file_), declared_size_(other.declared_size_) {
  // Nulling the source keeps its destructor from closing the same file twice.
  other.file_ = nullptr;
}

EntryReader::~EntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

PackageResult<std::size_t> EntryReader::read(char* buffer, std::size_t max) {
  const zip_int64_t n = zip_fread(file_, buffer, max);
  // libzip signals failure with a negative count; zero passes through as the end of the entry.
  if (n < 0) return std::unexpected(PackageError::io(zip_file_strerror(file_)));
  return static_cast<std::size_t>(n);
}

PackageResult<ArchiveReader> ArchiveReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PackageError::io(core::errno_text(path.string(), errno)));
  // The limits are checked on the descriptor before libzip reads the directory; until zip_fdopen
  // succeeds, the descriptor is closed here on each failure.
  if (auto checked = check_central_directory(fd, path); !checked) {
    ::close(fd);
    return std::unexpected(checked.error());
  }
  int code = 0;
  zip_t* zip = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (zip == nullptr) {
    ::close(fd);
    return std::unexpected(PackageError::zip(zip_code_text(code)));
  }
  return ArchiveReader(zip);
}

ArchiveReader::ArchiveReader(ArchiveReader&& other) noexcept
    : zip_(other.zip_), by_name_(std::move(other.by_name_)) {
  other.zip_ = nullptr;
}

ArchiveReader::~ArchiveReader() {
  // A moved-from reader holds nullptr and skips the discard.
  if (zip_ != nullptr) zip_discard(zip_);
}

std::uint64_t ArchiveReader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(zip_, 0);
  // A negative count from libzip becomes zero entries rather than an error.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

PackageResult<ArchiveEntry> ArchiveReader::entry(std::uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) {
    return std::unexpected(PackageError::zip(zip_strerror(zip_)));
  }
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_STRICT);
  if (name == nullptr) return std::unexpected(PackageError::zip(zip_strerror(zip_)));
  ArchiveEntry entry;
  entry.name = name;
  // A size libzip did not mark valid becomes 0, which read_zip_entry later compares against the
  // bytes actually read.
  entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  entry.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
  entry.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  // Rejected entries return before the by_name_ insertion, so open_entry can never reach them.
  if (entry.encrypted) {
    return std::unexpected(PackageError::zip("条目已加密，无法读取: " + entry.name));
  }
  if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE) {
    return std::unexpected(
        PackageError::zip("不支持的压缩方式 " + std::to_string(entry.method) + ": " + entry.name));
  }
  // emplace leaves an existing key untouched, so the earliest entry() call for a name wins;
  // listing by ascending index makes that the lowest index.
  by_name_.emplace(entry.name, Listed{index, entry.size});  // the first of a name wins
  return entry;
}

std::expected<EntryReader, std::string> ArchiveReader::open_entry(std::string_view name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::unexpected(zip_code_text(ZIP_ER_NOENT));
  zip_file_t* file = zip_fopen_index(zip_, it->second.index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(zip_)));
  return EntryReader(file, it->second.size);
}

std::string size_mismatch(std::string_view name, std::uint64_t actual, std::uint64_t declared) {
  return "条目 " + std::string(name) + " 实际大小 " + std::to_string(actual) + "B 与声明的 " +
         std::to_string(declared) + "B 不符";
}

PackageResult<std::string> read_zip_entry(ArchiveReader& archive, std::string_view name,
                                          std::uint64_t cap) {
  auto reader = archive.open_entry(name);
  if (!reader) {
    return std::unexpected(
        PackageError::format("读取 " + std::string(name) + " 失败: " + reader.error()));
  }
  // The declared size is checked first, which refuses an oversized entry before any data is read.
  if (reader->declared_size() > cap) {
    return std::unexpected(PackageError::limit_exceeded(
        std::string(name) + " 声明大小 " + std::to_string(reader->declared_size()) + "B 超过 " +
        std::to_string(cap) + "B 上限"));
  }
  std::string bytes;
  char buffer[kChunkBytes];
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Actual bytes are held to the cap too: with cap 100, 90 bytes held and a 20-byte chunk, 110 >
    // 100 fails before appending.
    if (bytes.size() + *n > cap) {
      return std::unexpected(PackageError::limit_exceeded(std::string(name) + " 超过 " +
                                                          std::to_string(cap) + "B 上限"));
    }
    bytes.append(buffer, *n);
  }
  // Any difference within the cap, such as 40 bytes read for a declared 50, is an Io error.
  if (bytes.size() != reader->declared_size()) {
    return std::unexpected(
        PackageError::io(size_mismatch(name, bytes.size(), reader->declared_size())));
  }
  return bytes;
}

}  // namespace velkor::vkp
