/*
 * Checks a signed package archive against the trust store and unpacks it into a cache folder for
 * that package. list_entries gathers and bounds the entry list. verify reads the two control
 * entries and matches the signature block against a trusted key and against the archive's set of
 * files. extract_files then streams each file into a hidden temporary sibling of the target,
 * hashing as it writes. extract_verified_package moves that folder into place only when every step
 * passed, and unpack_and_verify_package wraps it with cache ownership, removal of stale folders,
 * the framework version check and the rewrite of the cached manifest's entry.
 */
#include "vkp/unpack.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/base64.h"
#include "core/errno_text.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/version.h"
#include "manifest/manifest_json.h"
#include "os/file_replace.h"
#include "os/own_entry.h"
#include "vkp/archive.h"
#include "vkp/ed25519.h"
#include "vkp/hash.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velkor_admin";

// Adds without wrapping: the sum sticks at the largest uint64, so huge declared sizes cannot wrap
// the total below kMaxTotalBytes. For example, max-1 plus 5 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Hidden sibling of `target`, named .<name>.vkptmp-<decimal>; for example, /cache/app gives
// /cache/.app.vkptmp-42. This is the shape remove_cut_off_extractions deletes. An empty or
// non-UTF-8 name becomes vkp.
fs::path temporary_folder_for(const fs::path& target) {
  std::string own = target.filename().string();
  if (own.empty() || !core::is_valid_utf8(own)) own = "vkp";
  std::uint64_t random = 0;
  // When OpenSSL cannot supply random bytes, the process id XORed with the steady clock count is
  // used as the suffix.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
    random =
        static_cast<std::uint64_t>(::getpid()) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return parent / ("." + own + ".vkptmp-" + std::to_string(random));
}

// A file created for writing; closed when it goes.
class OutFile {
 public:
  static PackageResult<OutFile> create(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_TRUNC
    // empties a file that already exists, and new files get mode 0600.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(PackageError::io(core::errno_text(path.string(), errno)));
    return OutFile(fd, path);
  }
  // The moved-from object gives up its descriptor, so only one destructor closes it.
  OutFile(OutFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PackageResult<void> write(std::string_view bytes) {
    // ::write may take fewer bytes than asked. The loop resumes from what remains and retries when
    // a signal interrupts the call.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(PackageError::io(core::errno_text(path_.string(), errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  PackageResult<void> close() {
    // The descriptor is marked closed before ::close, so the destructor never closes it a second
    // time, even when close reports an error.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return std::unexpected(PackageError::io(core::errno_text(path_.string(), errno)));
    return {};
  }

 private:
  OutFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

// Creates missing parent folders, writes `bytes`, then closes explicitly, so a close error is
// returned and not lost in the destructor.
PackageResult<void> write_whole(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(PackageError::io(path.parent_path().string() + ": " + ec.message()));
  auto file = OutFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write(bytes); !w) return w;
  return file->close();
}

// An app file's normalized path, with the size its archive header declares. That size is relied on
// only until extract_files counts the real bytes.
struct Collected {
  std::string path;
  std::uint64_t declared_size;
};

// Steps that decide everything before a byte is written: entry list, limits, control files,
// signature and file lists.
struct Verified {
  ManifestHead head;
  std::string manifest;
  std::string signature;
  std::vector<Collected> entries;
  // Filled from the signature block. Every non-control archive path must be a key here, and every
  // key must be an archive path.
  std::map<std::string, std::string> signed_files;  // path -> sha256
};

// The entry list, the limits and the control files' presence: what is checked before any
// entry is read.
PackageResult<void> list_entries(ArchiveReader& archive, Verified& v,
                                 std::set<std::string, std::less<>>& paths) {
  // Names ending in a slash or backslash are folder entries and are skipped. Every other name is
  // normalized by check_package_path, and two names that normalize to one path count as a
  // duplicate.
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.entry(i);
    if (!entry) return std::unexpected(entry.error());
    if (entry->name.ends_with('/') || entry->name.ends_with('\\')) continue;
    auto path = check_package_path(entry->name);
    if (!path) return std::unexpected(path.error());
    if (!paths.insert(*path).second) {
      return std::unexpected(PackageError::format("包内重复路径: " + *path));
    }
    // The count is checked before the push, so the list holds at most kMaxFileEntries and the next
    // file fails.
    if (v.entries.size() == kMaxFileEntries) {
      return std::unexpected(
          PackageError::limit_exceeded("条目数 " + std::to_string(kMaxFileEntries + 1) +
                                       " 超上限 " + std::to_string(kMaxFileEntries)));
    }
    v.entries.push_back({std::move(*path), entry->size});
  }
  // Declared sizes are summed with saturation here; the real amount is counted again during
  // extraction.
  std::uint64_t declared = 0;
  for (const auto& e : v.entries) declared = add_saturating(declared, e.declared_size);
  if (declared > kMaxTotalBytes) {
    return std::unexpected(PackageError::limit_exceeded("解压总量 " + std::to_string(declared) +
                                                        "B 超上限 " +
                                                        std::to_string(kMaxTotalBytes) + "B"));
  }
  // Duplicates were already rejected, so presence here means exactly one manifest entry and one
  // signature entry.
  for (std::string_view control : {kManifestEntryName, kSignatureEntryName}) {
    if (!paths.contains(control)) {
      return std::unexpected(PackageError::format("包内须恰好一个 " + std::string(control)));
    }
  }
  return {};
}

// The order is fixed: size-capped reads of the two control entries, the manifest's own checks,
// then the signature block. The key id only selects a trusted key, and the pubkey named in the
// block must equal it. The signature is verified with the trusted bytes over text rebuilt from the
// block, and only then is the manifest hash compared.
PackageResult<Verified> verify(ArchiveReader& archive, const TrustStore& trust) {
  Verified v;
  std::set<std::string, std::less<>> paths;
  if (auto listed = list_entries(archive, v, paths); !listed)
    return std::unexpected(listed.error());

  auto manifest = read_zip_entry(archive, kManifestEntryName, kMaxManifestBytes);
  if (!manifest) return std::unexpected(manifest.error());
  v.manifest = std::move(*manifest);
  auto signature = read_zip_entry(archive, kSignatureEntryName, kMaxSignatureBytes);
  if (!signature) return std::unexpected(signature.error());
  v.signature = std::move(*signature);

  auto head = check_package_manifest(v.manifest);
  if (!head) return std::unexpected(head.error());
  v.head = std::move(*head);

  auto block = parse_signature_block(v.signature);
  if (!block) {
    return std::unexpected(
        PackageError::format(std::string(kSignatureEntryName) + " 解析失败: " + block.error()));
  }
  if (block->algorithm != kAlgorithm) {
    return std::unexpected(PackageError::format("不支持的签名算法: " + block->algorithm));
  }
  auto trusted = find_trusted_key(trust, block->key_id);
  if (!trusted) return std::unexpected(PackageError::untrusted_signer(block->key_id));
  auto named = decode_ed25519_pubkey(block->pubkey);
  if (!named) return std::unexpected(named.error());
  if (*named != *trusted) return std::unexpected(PackageError::bad_signature());

  const std::string signed_text = build_signed_text(block->manifest_sha256, block->files);
  // A signature that does not decode, has the wrong length or does not verify gives the same
  // bad-signature error.
  auto raw_signature = core::base64_decode(core::trim_unicode_space(block->signature));
  if (!raw_signature || raw_signature->size() != kEd25519SignatureBytes ||
      !verify_ed25519(*trusted, signed_text, *raw_signature)) {
    return std::unexpected(PackageError::bad_signature());
  }
  if (sha256_hex(v.manifest) != block->manifest_sha256) {
    return std::unexpected(PackageError::tampered(std::string(kManifestEntryName)));
  }

  // The archive's files and the signed list must match both ways: an extra archive file is
  // unsigned, and an extra listed path is missing.
  for (auto& file : block->files) v.signed_files[file.path] = std::move(file.sha256);
  for (const auto& path : paths) {
    if (path == kManifestEntryName || path == kSignatureEntryName) continue;
    if (!v.signed_files.contains(path)) {
      return std::unexpected(PackageError::format("包内存在未签名文件: " + path));
    }
  }
  for (const auto& [path, sha] : v.signed_files) {
    if (!paths.contains(path)) {
      return std::unexpected(PackageError::format("签名清单包含缺失文件: " + path));
    }
  }
  return v;
}

// Writes every app file below `temp`, hashing it on the way and counting what is written.
PackageResult<void> extract_files(ArchiveReader& archive, const Verified& v, const fs::path& temp) {
  // The control files are written from the copies verify already read, and their sizes start the
  // running total.
  if (auto w = write_whole(temp / kManifestEntryName, v.manifest); !w) return w;
  if (auto w = write_whole(temp / kSignatureEntryName, v.signature); !w) return w;
  std::uint64_t written = v.manifest.size() + v.signature.size();
  std::vector<char> buffer(kChunkBytes);
  for (const auto& entry : v.entries) {
    if (entry.path == kManifestEntryName || entry.path == kSignatureEntryName) continue;
    auto reader = archive.open_entry(entry.path);
    if (!reader) {
      return std::unexpected(
          PackageError::format("读取条目 " + entry.path + " 失败: " + reader.error()));
    }
    const fs::path destination = temp / fs::path(entry.path);
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          PackageError::io(destination.parent_path().string() + ": " + ec.message()));
    }
    auto out = OutFile::create(destination);
    if (!out) return std::unexpected(out.error());
    Sha256 hash;
    std::uint64_t entry_bytes = 0;
    for (;;) {
      auto n = reader->read(buffer.data(), buffer.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // The limit is enforced on bytes actually produced, before the chunk is written. An entry
      // whose header understates its size still stops at kMaxTotalBytes.
      if (written + *n > kMaxTotalBytes) {
        return std::unexpected(PackageError::limit_exceeded("实际解压量超上限（头声明不实）"));
      }
      written += *n;
      entry_bytes += *n;
      const std::string_view chunk(buffer.data(), *n);
      hash.update(chunk);
      if (auto w = out->write(chunk); !w) return w;
    }
    if (auto c = out->close(); !c) return c;
    // Size and hash are checked once the file is closed. For example, a header declaring 10 bytes
    // for an entry that yields 12 fails as a size mismatch before the hash is compared. at() finds
    // every path because verify matched the two sets.
    if (entry_bytes != entry.declared_size) {
      return std::unexpected(
          PackageError::io(size_mismatch(entry.path, entry_bytes, entry.declared_size)));
    }
    if (hash.finish_hex() != v.signed_files.at(entry.path)) {
      return std::unexpected(PackageError::tampered(entry.path));
    }
  }
  return {};
}

// Removes a file or a whole tree and ignores every error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Removes the temporary folders that extractions cut off by the end of the process left in
// `cache` (".<name>.vkptmp-<number>"). Only safe while no extraction into `cache` runs.
void remove_cut_off_extractions(const fs::path& cache) {
  // A listing error ends the scan without a report. Matches are collected first and removed after
  // the iteration.
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.rfind(".vkptmp-");
    // A name is removed only if it starts with a dot and has at least one character, all digits,
    // after the 8-character .vkptmp- mark. So .app.vkptmp-42 is removed, while .app.vkptmp- and
    // .app.vkptmp-4x are kept.
    if (!name.starts_with('.') || mark == std::string::npos || mark + 8 == name.size()) continue;
    if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark + 8), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      stale.push_back(it->path());
    }
  }
  for (const auto& path : stale) remove_quietly(path);
}

// symlink_status does not follow links, so a dangling link at `path` counts as present.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Sets the cached manifest's entry field to a one-element array holding the resolved file. The
// manifest is written back at mode 0600 through os::replace_file, and the other parsed fields are
// kept.
std::expected<void, std::string> rewrite_cached_entry(const fs::path& dir,
                                                      const std::string& file) {
  const fs::path path = dir / kManifestEntryName;
  const auto text = core::read_whole_file(path);
  if (!text) {
    return std::unexpected("读取缓存清单失败: " +
                           core::errno_text(path.string(), text.error().value()));
  }
  auto doc = manifest::parse_strict_json(*text);
  if (!doc) return std::unexpected("缓存清单解析失败: " + doc.error());
  if (!doc->value.is_object()) return std::unexpected("缓存清单解析失败: 顶层不是 JSON 对象");
  doc->value["entry"] = nlohmann::json::array({file});
  auto serialized = manifest::serialize_manifest(doc->value);
  if (!serialized) return std::unexpected("清单序列化失败: " + serialized.error());
  if (auto w = os::replace_file(dir / kManifestEntryName, *serialized, 0600); !w) {
    return std::unexpected("写回缓存清单失败: " + w.error());
  }
  return {};
}

}  // namespace

// Lists and bounds the entries and checks the manifest, but reads no signature: the head returned
// here is not verified against any trust store.
PackageResult<ManifestHead> read_package_head(const fs::path& package) {
  auto archive = ArchiveReader::open(package);
  if (!archive) return std::unexpected(archive.error());
  Verified v;
  std::set<std::string, std::less<>> paths;
  if (auto listed = list_entries(*archive, v, paths); !listed) {
    return std::unexpected(listed.error());
  }
  auto manifest = read_zip_entry(*archive, kManifestEntryName, kMaxManifestBytes);
  if (!manifest) return std::unexpected(manifest.error());
  return check_package_manifest(*manifest);
}

PackageResult<ManifestHead> extract_verified_package(const fs::path& package,
                                                     const fs::path& target,
                                                     const TrustStore& trust) {
  // An existing target, even a dangling link, is refused up front, and nothing is merged into it.
  if (exists_at(target)) {
    return std::unexpected(PackageError::format("目标目录已存在: " + target.string()));
  }
  const fs::path temp = temporary_folder_for(target);
  bool temp_created = false;
  // Every failure inside this lambda returns through `result`. The temporary folder is therefore
  // removed exactly when this call created it.
  auto result = [&]() -> PackageResult<ManifestHead> {
    auto archive = ArchiveReader::open(package);
    if (!archive) return std::unexpected(archive.error());
    auto verified = verify(*archive, trust);
    if (!verified) return std::unexpected(verified.error());
    std::error_code ec;
    if (temp.has_parent_path()) fs::create_directories(temp.parent_path(), ec);
    // create_directory returns false with no error when the folder already exists. That case is
    // turned into file_exists, so a leftover folder is never reused.
    if (!ec && !fs::create_directory(temp, ec) && !ec)
      ec = std::make_error_code(std::errc::file_exists);
    if (ec) return std::unexpected(PackageError::io(temp.string() + ": " + ec.message()));
    temp_created = true;
    if (auto done = extract_files(*archive, *verified, temp); !done) {
      return std::unexpected(done.error());
    }
    return std::move(verified->head);
  }();
  if (!result) {
    if (temp_created) remove_quietly(temp);
    return result;
  }

  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected(PackageError::io(target.parent_path().string() + ": " + ec.message()));
    }
  }
  // RENAME_NOREPLACE moves the complete folder into place in one step, and fails instead of
  // replacing a folder that appeared meanwhile.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return result;
  }
  if (errno == EEXIST || errno == ENOTEMPTY) {
    // Someone else put a folder there meanwhile: never merge into it.
    remove_quietly(temp);
    return std::unexpected(PackageError::format("目标目录已存在: " + target.string()));
  }
  // Any other rename failure falls back to copying the tree and then removing the temporary
  // folder.
  if (auto copied = copy_dir_tree(temp, target); !copied) {
    return std::unexpected(PackageError::io(target.string() + ": " + copied.error().message()));
  }
  remove_quietly(temp);
  return result;
}

// Copies recursively; non-folders overwrite files of the same name. The first error stops the copy
// and leaves in place whatever was already copied.
std::expected<void, std::error_code> copy_dir_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(from, ec), end;
  if (ec) return std::unexpected(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path destination = to / it->path().filename();
    if (it->is_directory(ec)) {
      if (auto copied = copy_dir_tree(it->path(), destination); !copied) return copied;
    } else {
      fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec);
    }
  }
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<UnpackedPackage, std::string> unpack_and_verify_package(const fs::path& package,
                                                                      const fs::path& apps_dir,
                                                                      const fs::path& trust_dir) {
  // The parent of this folder is the shared cache that is claimed and cleaned below.
  auto target = cache_dir_for_package(apps_dir, package);
  if (!target) return std::unexpected(target.error());
  auto trust = load_trust_store(trust_dir);
  if (!trust) return std::unexpected("信任库加载失败: " + trust.error().display());
  // Extracted, verified and loaded only in a cache folder no other account can change.
  auto cache = os::claim_own_folder(target->parent_path());
  if (!cache) {
    return std::unexpected("解包缓存目录不可用 " + target->parent_path().string() + ": " +
                           cache.error().message());
  }
  // A value here means a folder not owned by this program was moved aside and a new one made. This
  // is logged and is not an error.
  if (const auto& aside = *cache) {
    log::warn(kLogTarget, "解包缓存目录不属于本程序，已移开并新建",
              {{"path", aside->path.string()},
               {"moved_to", aside->moved_to.string()},
               {"kind", aside->reason},
               {"owner", aside->owner}});
  }
  // Stale temporaries and an earlier copy of this package are removed first, because extraction
  // refuses an existing target.
  remove_cut_off_extractions(target->parent_path());
  if (exists_at(*target)) {
    std::error_code ec;
    fs::remove_all(*target, ec);
    if (ec) return std::unexpected("清理旧缓存失败 " + target->string() + ": " + ec.message());
  }
  auto head = extract_verified_package(package, *target, *trust);
  if (!head) return std::unexpected("验签/解包失败: " + head.error().display());

  // The package is on disk from here on, so every refusal removes the target again. No cache
  // folder is left behind that failed a later check.
  if (head->min_framework && !version_at_least(core::kFrameworkVersion, *head->min_framework)) {
    remove_quietly(*target);
    return std::unexpected("需要框架 ≥ " + *head->min_framework + "（当前 " +
                           std::string(core::kFrameworkVersion) + "）");
  }
  auto file = manifest::resolve_manifest_entry(head->entry);
  if (!file) {
    remove_quietly(*target);
    return std::unexpected(file.error());
  }
  // The cached copy is rewritten only when the manifest's entry resolves to a file.
  if (*file) {
    if (auto rewritten = rewrite_cached_entry(*target, **file); !rewritten) {
      remove_quietly(*target);
      return std::unexpected(rewritten.error());
    }
  }
  return UnpackedPackage{std::move(head->name), std::move(head->version), *target};
}

}  // namespace velkor::vkp
