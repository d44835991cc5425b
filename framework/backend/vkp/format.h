// What the packer and the unpacker share: the error type of the package code, the limits,
// the package path rule, the manifest keys the package code reads, the signature block and the
// exact text that is signed, and version comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/manifest.h"

namespace velkor::vkp {

// Limits of one package; the packer keeps within them so that what it writes always unpacks.
inline constexpr std::size_t kMaxFileEntries = 2000;          // directory entries are not counted
inline constexpr std::uint64_t kMaxTotalBytes = 209'715'200;  // declared, and actually written
inline constexpr std::size_t kChunkBytes = 65'536;
// Every entry, a folder's too, takes a slot in the zip reader's table and a header in the
// central directory, so these are held to limits before the directory is read: as many folder
// entries as file entries at most, and a directory of 46 bytes of header per entry with names,
// extra fields and comments of about 1 KiB on average (the packer writes no folder entries and
// names that fit in the signature block).
inline constexpr std::size_t kMaxArchiveEntries = 2 * kMaxFileEntries;
inline constexpr std::uint64_t kMaxCentralDirectoryBytes = 4 << 20;
// End records whose central directory lies in the file: the one a writer puts there and a few
// that a stored archive or a comment may hold by chance (the zip reader reads each one's).
inline constexpr std::size_t kMaxEndRecords = 16;
// The two control files are read whole before the signature is checked, so each has a cap of
// its own (declared size and bytes actually read), sized for what it holds; the packer refuses
// to write a package past either.
// manifest.json: the cap of every manifest read (manifest.h).
inline constexpr std::uint64_t kMaxManifestBytes = manifest::kMaxManifestBytes;
// signature.json: six short members and one FileHash per app file. Pretty-printed, an entry
// takes 114 bytes and its path: kMaxFileEntries entries with 512 bytes each (paths of about
// 400 bytes on average) and 4 KiB for the rest, 1,028,096 bytes in all.
inline constexpr std::uint64_t kMaxSignatureBytes = 4096 + kMaxFileEntries * 512;

inline constexpr std::uint32_t kPackageFormat = 1;
inline constexpr std::string_view kManifestEntryName = "manifest.json";
inline constexpr std::string_view kSignatureEntryName = "signature.json";
inline constexpr std::string_view kAlgorithm = "ed25519";
inline constexpr std::string_view kPackageExtension = ".vkp";
// The package cache: the folder inside the apps folder that verified packages are unpacked into.
inline constexpr std::string_view kPackageCacheFolder = ".vkp-cache";
// The first line of every signed text: the package format and the signed-text layout version.
inline constexpr std::string_view kSignedTextTag = "vkp-sig-1";

// The error of every package operation. display() gives the texts shown to people.
struct PackageError {
  enum class Kind {
    kIo,
    kZip,
    kJson,
    kFormat,
    kUntrustedSigner,
    kBadSignature,
    kTampered,
    kLimitExceeded
  };
  Kind kind;
  std::string detail;  // the payload; empty for BadSignature

  static PackageError io(std::string d) { return {Kind::kIo, std::move(d)}; }
  static PackageError zip(std::string d) { return {Kind::kZip, std::move(d)}; }
  static PackageError json(std::string d) { return {Kind::kJson, std::move(d)}; }
  static PackageError format(std::string d) { return {Kind::kFormat, std::move(d)}; }
  static PackageError untrusted_signer(std::string key_id) {
    return {Kind::kUntrustedSigner, std::move(key_id)};
  }
  static PackageError bad_signature() { return {Kind::kBadSignature, {}}; }
  static PackageError tampered(std::string path) { return {Kind::kTampered, std::move(path)}; }
  static PackageError limit_exceeded(std::string d) { return {Kind::kLimitExceeded, std::move(d)}; }

  // "IO 错误: {}", "zip 包损坏: {}", "JSON 解析失败: {}", "包格式错误: {}",
  // "签名者密钥不在信任库: {}", "签名校验失败", "文件被篡改: {}", "超出解包限制: {}".
  std::string display() const;
  bool operator==(const PackageError&) const = default;
};

template <class T>
using PackageResult = std::expected<T, PackageError>;

// One signed file: its package path and the lower-case hex SHA-256 of its bytes.
struct FileHash {
  std::string path;
  std::string sha256;
  bool operator==(const FileHash&) const = default;
};

// The content of signature.json.
struct SignatureBlock {
  std::string algorithm;
  std::string key_id;
  std::string pubkey;  // Base64 of the 32-byte public key
  std::int64_t signed_at = 0;
  std::string manifest_sha256;
  std::vector<FileHash> files;
  std::string signature;  // Base64 of the 64-byte signature
  bool operator==(const SignatureBlock&) const = default;
};

// Reads signature.json: all seven keys required, a repeated key or a wrong JSON type refused,
// unknown keys ignored; a `files` path holding a control character is refused too. The error
// is the parser's message with its line and column. Read as a stream into the block (the text
// is untrusted until the signature is checked): memory is a small multiple of the text.
std::expected<SignatureBlock, std::string> parse_signature_block(std::string_view text);

// Pretty-printed (two spaces) with the keys in the order of the struct. Json on failure.
PackageResult<std::string> serialize_signature_block(const SignatureBlock& block);

// What the package code reads of manifest.json.
struct ManifestHead {
  // As far as this system's file goes: a list's first element, a map's "linux" and "*" members.
  manifest::ManifestEntry entry;
  std::string name;     // trimmed
  std::string version;  // trimmed, possibly empty
  std::optional<std::string> min_framework;
  std::uint32_t format = kPackageFormat;
  bool operator==(const ManifestHead&) const = default;
};

// Checks the package-level keys of manifest.json: `name`, `version`, `entry` (which must
// resolve to a file inside the package when it names one), and the "vkp" block. Format errors.
// Read as a stream, keeping only these keys (the text is untrusted until the signature is
// checked): memory is a small multiple of the text.
PackageResult<ManifestHead> check_package_manifest(std::string_view manifest_bytes);

// The normalised package path of an entry name (trimmed of Unicode white space), or a Format
// error: empty, control character, absolute, backslash, drive letter, empty or ./.. segment.
PackageResult<std::string> check_package_path(std::string_view name);

// The bytes that are signed: the tag line, the manifest digest line, then one
// "<path>\t<sha256>\n" line per file in ascending byte order of (path, sha256).
std::string build_signed_text(std::string_view manifest_sha256, const std::vector<FileHash>& files);

// True when version `a` is the same as or later than `b` (major.minor.patch, missing or
// unreadable pieces count as 0).
bool version_at_least(std::string_view a, std::string_view b);

// The package cache folder of a package file: <apps>/.vkp-cache/<stem>. The stem must be 1 to
// 128 bytes of A-Z a-z 0-9 . _ - not starting with "."; error texts for display.
std::expected<std::filesystem::path, std::string> cache_dir_for_package(
    const std::filesystem::path& apps_dir, const std::filesystem::path& package);

// The file-name stem check of cache_dir_for_package alone.
std::expected<void, std::string> check_package_stem(std::string_view stem);

}  // namespace velkor::vkp
