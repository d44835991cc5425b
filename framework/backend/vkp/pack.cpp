/*
 * Builds a signed .vkp zip package from an app folder. pack_app_package checks the manifest,
 * obtains a signing key and names the file <name>-<version>.vkp. write_signed_package then walks
 * the folder, sorts files by package path, hashes each within size limits, signs the text built
 * from the manifest and file digests, and passes everything to write_archive, which adds manifest,
 * files and signature block in that order. File bodies are read again while libzip writes them,
 * through FileSource, which fails the archive if a file no longer matches the size and digest
 * taken when it was hashed.
 */
#include "vkp/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/base64.h"
#include "core/errno_text.h"
#include "core/utf8.h"
#include "vkp/hash.h"
#include "vkp/trust.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;

// Set on every entry in add_entry, so entry times come from these constants and not from the
// clock.
constexpr zip_uint16_t kDosTime = 0x0000;  // 00:00:00
constexpr zip_uint16_t kDosDate = 0x0021;  // 1980-01-01
// A regular file with mode rw-r--r--; add_entry shifts it into the upper 16 bits of the external
// attributes, where Unix mode bits go.
constexpr zip_uint32_t kUnixFileMode = 0100644;
constexpr zip_uint32_t kDeflateLevel = 6;

// Lossy text of a path: invalid UTF-8 sequences become U+FFFD.
std::string lossy_text(const std::string& bytes) {
  if (core::is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 1;
    for (std::size_t n = 4; n >= 1; --n) {
      if (i + n <= bytes.size() && core::is_valid_utf8(std::string_view(bytes).substr(i, n))) {
        len = n;
        break;
      }
    }
    // A single byte below 0x80 is ASCII and always valid, so only high bytes are replaced.
    if (len == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, i, len);
    }
    i += len;
  }
  return out;
}

// A file opened for reading; closed when it goes.
class InFile {
 public:
  static PackageResult<InFile> open(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PackageError::io(core::errno_text(path.string(), errno)));
    return InFile(fd, path);
  }
  // The moved-from object holds -1, so its destructor does not close the descriptor.
  InFile(InFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(other.path_) {}
  ~InFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Returns 0 at end of file and may return fewer bytes than max; an interrupted read is retried.
  PackageResult<std::size_t> read(char* buffer, std::size_t max) {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, max);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return std::unexpected(PackageError::io(core::errno_text(path_.string(), errno)));
    }
  }

 private:
  InFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

// Reads the manifest whole. Open and read failures become format errors saying the manifest is
// missing, with the I/O detail. The size check after each append stops reading once the limit is
// passed, so at most one buffer over it is held.
PackageResult<std::string> read_manifest_bytes(const fs::path& app_dir) {
  const fs::path path = app_dir / kManifestEntryName;
  auto missing = [&](const std::string& why) {
    return std::unexpected(
        PackageError::format("缺少 " + std::string(kManifestEntryName) + ": " + why));
  };
  auto file = InFile::open(path);
  if (!file) return missing(file.error().detail);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return missing(n.error().detail);
    if (*n == 0) break;
    bytes.append(buffer, *n);
    if (bytes.size() > kMaxManifestBytes) {
      return std::unexpected(
          PackageError::limit_exceeded(std::string(kManifestEntryName) + " 超过 " +
                                       std::to_string(kMaxManifestBytes) + "B 上限"));
    }
  }
  return bytes;
}

// file points into write_signed_package's collected vector, which must not change while these rows
// exist.
struct HashedFile {
  const CollectedFile* file = nullptr;
  std::uint64_t size = 0;
  std::string sha256;
};

// size counts this file. total is shared with the caller and already holds the manifest and
// earlier files, so the limit covers the whole unpacked package; it is checked before each chunk
// is hashed.
PackageResult<void> hash_file(HashedFile& out, std::uint64_t& total) {
  auto in = InFile::open(out.file->disk_path);
  if (!in) return std::unexpected(in.error());
  Sha256 hash;
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.size += *n;
    total += *n;
    if (total > kMaxTotalBytes) {
      return std::unexpected(
          PackageError::limit_exceeded("解压总量超上限 " + std::to_string(kMaxTotalBytes) + "B"));
    }
    hash.update(std::string_view(buffer.data(), *n));
  }
  out.sha256 = hash.finish_hex();
  return {};
}

// Streams one app file into the archive for libzip, hashing it again and counting its bytes so
// that a file changed since it was hashed cannot go into the package under the old digest.
struct FileSource {
  // The row taken while hashing; its size and digest are what the streamed bytes must match. The
  // object belongs to its libzip source and deletes itself on ZIP_SOURCE_FREE.
  HashedFile expected;
  std::optional<PackageError>* failure;  // the first I/O failure of the whole archive
  std::optional<InFile> in;
  std::unique_ptr<Sha256> hash;
  std::uint64_t streamed = 0;
  bool at_end = false;
  zip_error_t error;

  // Keeps only the first failure across all sources and marks libzip's error as a read failure, so
  // zip_close fails and write_archive reports the stored failure.
  void fail(PackageError e) {
    if (!*failure) *failure = std::move(e);
    zip_error_set(&error, ZIP_ER_READ, EIO);
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(user);
    switch (cmd) {
      // Each open restarts the count, the digest and the end flag, so a source opened again is
      // checked from its first byte.
      case ZIP_SOURCE_OPEN: {
        auto in = InFile::open(self->expected.file->disk_path);
        if (!in) {
          self->fail(in.error());
          return -1;
        }
        self->in.emplace(std::move(*in));
        self->hash = std::make_unique<Sha256>();
        self->streamed = 0;
        self->at_end = false;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        if (self->at_end) return 0;
        // libzip asks for len bytes, but at most kChunkBytes are read per call.
        auto n = self->in->read(static_cast<char*>(data), std::min<zip_uint64_t>(len, kChunkBytes));
        if (!n) {
          self->fail(n.error());
          return -1;
        }
        self->streamed += *n;
        if (*n > 0) self->hash->update(std::string_view(static_cast<char*>(data), *n));
        // A zero read is end of file; the next READ returns 0 at once, so finish_hex below runs
        // only once per open.
        if (*n == 0) self->at_end = true;
        // Fails as soon as more bytes than were hashed arrive, or at end if the count or digest
        // differs. A file hashed at 10 bytes that grew to 12 fails on the read that passes 10; one
        // rewritten in place with 10 other bytes fails on the digest at end.
        if (self->streamed > self->expected.size ||
            (self->at_end && (self->streamed != self->expected.size ||
                              self->hash->finish_hex() != self->expected.sha256))) {
          self->fail(
              PackageError::io("文件在打包过程中被改动: " + self->expected.file->package_path));
          return -1;
        }
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
        self->in.reset();
        return 0;
      // Reports the size found while hashing, so libzip knows it before reading; no other stat
      // field is set.
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = self->expected.size;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      // The last command libzip sends; the object deletes itself, so nothing may touch it
      // afterwards.
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      // Commands not listed here reach the default case and are refused.
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// libzip's errors that carry a system error are I/O failures; the rest are archive failures.
PackageError zip_failure(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  if (zip_error_system_type(error) == ZIP_ET_SYS) return PackageError::io(std::move(text));
  return PackageError::zip(std::move(text));
}

// Chooses the name encoding flag in add_entry.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Adds one entry with the fixed options of every package entry.
PackageResult<void> add_entry(zip_t* zip, std::string_view name, zip_source_t* source) {
  const std::string entry_name(name);
  // ASCII names keep libzip's guess; any other name is flagged as UTF-8.
  const zip_int64_t index = zip_file_add(zip, entry_name.c_str(), source,
                                         is_ascii(name) ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // A failed zip_file_add leaves the source with the caller, so it is freed here.
    zip_source_free(source);
    return std::unexpected(zip_failure(zip_get_error(zip)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // Once added, the source belongs to the archive, so a failure here leaves it to zip_discard.
  if (zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(zip, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, kUnixFileMode << 16) != 0) {
    return std::unexpected(zip_failure(zip_get_error(zip)));
  }
  return {};
}

PackageResult<void> write_archive(const fs::path& out_file, const std::string& manifest,
                                  const std::vector<HashedFile>& files,
                                  const std::string& signature) {
  int code = 0;
  // ZIP_TRUNCATE replaces an existing file; nothing reaches disk before zip_close.
  zip_t* zip = zip_open(out_file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // ZIP_ER_OPEN becomes an I/O error naming the file; other codes go through zip_failure.
    PackageError failure =
        code == ZIP_ER_OPEN
            ? PackageError::io(out_file.string() + ": " + zip_error_strerror(&error))
            : zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  std::optional<PackageError> io_failure;
  // Abandons the archive without writing it. A failure stored by a FileSource wins over libzip's
  // error, since it carries the cause.
  auto discard = [&](PackageError e) {
    zip_discard(zip);
    return std::unexpected(io_failure ? *io_failure : std::move(e));
  };
  auto add_buffer = [&](std::string_view name, const std::string& bytes) -> PackageResult<void> {
    // The buffer is not copied, so manifest and signature must live until zip_close, which they do
    // as caller references.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    if (source == nullptr) return std::unexpected(zip_failure(zip_get_error(zip)));
    return add_entry(zip, name, source);
  };

  if (auto added = add_buffer(kManifestEntryName, manifest); !added) return discard(added.error());
  for (const auto& file : files) {
    // Once zip_source_function succeeds, the source owns state and frees it through
    // ZIP_SOURCE_FREE.
    auto* state = new FileSource{file, &io_failure, std::nullopt, nullptr, 0, false, {}};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(zip, &FileSource::callback, state);
    if (source == nullptr) {
      // No source was made, so FREE will never come and state is freed here.
      zip_error_fini(&state->error);
      delete state;
      return discard(zip_failure(zip_get_error(zip)));
    }
    if (auto added = add_entry(zip, file.file->package_path, source); !added) {
      return discard(added.error());
    }
  }
  if (auto added = add_buffer(kSignatureEntryName, signature); !added) {
    return discard(added.error());
  }
  // zip_close does the writing and runs the FileSource callbacks, so a file changed since hashing
  // surfaces here.
  if (zip_close(zip) != 0) return discard(zip_failure(zip_get_error(zip)));
  return {};
}

}  // namespace

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// `walking` holds the folders on the current walk path, so a link back up is not followed.
PackageResult<void> collect_below(const fs::path& root, const fs::path& folder,
                                  std::vector<CollectedFile>& files, std::set<FolderId>& walking) {
  // stat follows links, so a linked folder is identified by its target's device and inode.
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0) {
    return std::unexpected(PackageError::io(core::errno_text(folder.string(), errno)));
  }
  const FolderId id{folder_stat.st_dev, folder_stat.st_ino};
  // A folder already on the current path is a link back up and is skipped without error. The same
  // folder reached from a sibling branch is walked again.
  if (!walking.insert(id).second) return {};
  // Removes the id on every return, so only ancestors of the current folder stay in walking.
  struct Leave {
    std::set<FolderId>& walking;
    FolderId id;
    ~Leave() { walking.erase(id); }
  } leave{walking, id};

  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(PackageError::io(folder.string() + ": " + ec.message()));
  std::vector<fs::path> entries;
  // An error while listing ends the listing and keeps the entries read so far.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Sorting by file name bytes makes the walk order independent of the directory's listing order.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  for (const auto& path : entries) {
    std::error_code status_ec;
    const auto status = fs::status(path, status_ec);
    if (status_ec) continue;  // for example a link whose target is missing
    if (fs::is_directory(status)) {
      if (auto walked = collect_below(root, path, files, walking); !walked) return walked;
      continue;
    }
    // Anything that is not a regular file after following links, such as a socket or device, is
    // skipped.
    if (!fs::is_regular_file(status)) continue;
    const std::string name = path.filename().string();
    // Manifest and signature names are skipped at any depth, as are .vkp files, so a package lying
    // inside the app folder is not packed again.
    if (name == kManifestEntryName || name == kSignatureEntryName ||
        name.ends_with(kPackageExtension)) {
      continue;
    }
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty()) {
      return std::unexpected(PackageError::format("相对路径失败: " + path.string()));
    }
    std::string text = lossy_text(relative.string());
    // Backslashes become slashes before the check, so on POSIX a backslash in a file name acts as
    // a separator in the package path.
    std::replace(text.begin(), text.end(), '\\', '/');
    // Normalises and validates the path; the first refused file fails the whole walk.
    auto package_path = check_package_path(text);
    if (!package_path) return std::unexpected(package_path.error());
    files.push_back({std::move(*package_path), path});
  }
  return {};
}

}  // namespace

// Starts with an empty walk path; root stays fixed for relative paths while folder is the one
// listed.
PackageResult<void> collect_package_files(const fs::path& root, const fs::path& folder,
                                          std::vector<CollectedFile>& files) {
  std::set<FolderId> walking;
  return collect_below(root, folder, files, walking);
}

PackageResult<std::uint64_t> write_signed_package(const fs::path& app_dir, const fs::path& out_file,
                                                  const SigningKey& key, const core::Clock& clock) {
  // Reads and checks the manifest itself, even when pack_app_package has already done so.
  auto manifest = read_manifest_bytes(app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto head = check_package_manifest(*manifest); !head) return std::unexpected(head.error());
  // The digest of the exact bytes that go into the archive.
  const std::string manifest_sha256 = sha256_hex(*manifest);

  std::vector<CollectedFile> collected;
  if (auto walked = collect_package_files(app_dir, app_dir, collected); !walked) {
    return std::unexpected(walked.error());
  }
  // Sorting by package path sets both the entry order and the order of the signed file list.
  std::sort(collected.begin(), collected.end(), [](const CollectedFile& a, const CollectedFile& b) {
    return a.package_path < b.package_path;
  });
  // The 2 counts the manifest and signature entries.
  if (collected.size() + 2 > kMaxFileEntries) {
    return std::unexpected(
        PackageError::limit_exceeded("条目数 " + std::to_string(collected.size() + 2) + " 超上限 " +
                                     std::to_string(kMaxFileEntries)));
  }

  std::vector<HashedFile> hashed;
  std::vector<FileHash> file_hashes;
  // total starts with the manifest, so the limit covers all unpacked bytes.
  std::uint64_t total = manifest->size();
  for (const auto& file : collected) {
    HashedFile h;
    // Points into collected, which is not changed after this loop starts.
    h.file = &file;
    if (auto done = hash_file(h, total); !done) return std::unexpected(done.error());
    file_hashes.push_back({file.package_path, h.sha256});
    hashed.push_back(std::move(h));
  }

  SignatureBlock block;
  block.algorithm = kAlgorithm;
  block.key_id = key_id_for_pubkey(key.public_key());
  block.pubkey = core::base64_encode(key.public_key());
  // Milliseconds to whole seconds, with a negative clock clamped first: 1500 ms gives 1, and -3000
  // gives 0.
  block.signed_at = std::max<std::int64_t>(clock.now_ms(), 0) / 1000;  // 0 before 1970
  block.manifest_sha256 = manifest_sha256;
  block.files = file_hashes;
  // Signs the text build_signed_text makes from the manifest digest and the file hashes; the block
  // stores the same list.
  auto signature = key.sign(build_signed_text(manifest_sha256, file_hashes));
  if (!signature) return std::unexpected(PackageError::format("签名失败: " + signature.error()));
  block.signature = core::base64_encode(*signature);
  auto block_text = serialize_signature_block(block);
  if (!block_text) return std::unexpected(block_text.error());
  // Both limits are checked before write_archive runs, so a refused package creates no file.
  if (block_text->size() > kMaxSignatureBytes) {
    return std::unexpected(
        PackageError::limit_exceeded(std::string(kSignatureEntryName) + " 超过 " +
                                     std::to_string(kMaxSignatureBytes) + "B 上限"));
  }
  total += block_text->size();
  if (total > kMaxTotalBytes) {
    return std::unexpected(PackageError::limit_exceeded(
        "解压总量 " + std::to_string(total) + "B 超上限 " + std::to_string(kMaxTotalBytes) + "B"));
  }

  // Creates missing parent folders of the output file.
  if (out_file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(out_file.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          PackageError::io(out_file.parent_path().string() + ": " + ec.message()));
    }
  }
  if (auto written = write_archive(out_file, *manifest, hashed, *block_text); !written) {
    return std::unexpected(written.error());
  }
  // Counts app files only, not the manifest or signature entries.
  return static_cast<std::uint64_t>(collected.size());
}

// Runs the same steps as write_signed_package with every error turned into text.
std::expected<PackOutcome, std::string> pack_app_package(const fs::path& app_dir,
                                                         const fs::path& out_dir,
                                                         const fs::path& trust_dir,
                                                         const core::Clock& clock) {
  auto manifest = read_manifest_bytes(app_dir);
  if (!manifest) {
    // An oversize manifest gets the parse-failure prefix; other read errors keep only their
    // detail.
    if (manifest.error().kind == PackageError::Kind::kLimitExceeded) {
      return std::unexpected("清单解析失败: " + manifest.error().display());
    }
    return std::unexpected(manifest.error().detail);  // "缺少 manifest.json: <I/O error>"
  }
  auto head = check_package_manifest(*manifest);
  if (!head) return std::unexpected("清单解析失败: " + head.error().display());

  auto key = ensure_dev_key(trust_dir, clock);
  if (!key) return std::unexpected(key.error());

  // The file stem is name-version, checked with the stem rule before use; an empty version leaves
  // a trailing dash, as in demo-.
  const std::string stem = head->name + "-" + head->version;
  if (auto ok = check_package_stem(stem); !ok) {
    return std::unexpected("包文件名不可用（应用名与版本须可作 .vkp 文件名）: " + ok.error());
  }
  const fs::path out_file = out_dir / (stem + std::string(kPackageExtension));
  // write_signed_package reads and checks the manifest again from disk.
  auto count = write_signed_package(app_dir, out_file, *key, clock);
  if (!count) return std::unexpected("打包失败: " + count.error().display());
  // key_id is derived from the key that signed, matching the id stored in the signature block.
  return PackOutcome{out_file, head->name, head->version, *count,
                     key_id_for_pubkey(key->public_key())};
}

}  // namespace velkor::vkp
