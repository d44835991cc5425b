/*
 * Holds the format rules that packing and unpacking share. Errors carry a kind, which display()
 * turns into the text shown to people. The signature block is written to JSON with its keys in
 * struct order, and entry names are normalised and checked before they become package paths. The
 * signed text is built from a sorted view of the file list, so the same set of files always gives
 * the same bytes. Versions compare as numeric triples, and a package's cache folder is derived
 * from its file-name stem once that stem passes its check.
 */
#include "vkp/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>

#include "core/decimal.h"
#include "core/json/json_read.h"
#include "core/utf8.h"
#include "manifest/manifest_json.h"

namespace velkor::vkp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxStemBytes = 128;

// The text with control bytes written as \t, \n, \r or \xNN, for error messages.
std::string escape_controls(std::string_view text) {
  // Used for the control-character error of check_package_path, so the error message itself stays
  // printable.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// One piece of a version text: an unsigned decimal with an optional leading '+'; anything
// else, and overflow, count as 0.
std::uint64_t version_piece(std::string_view piece) {
  return core::parse_unsigned_decimal(piece).value_or(0);
}

std::array<std::uint64_t, 3> version_triple(std::string_view text) {
  text = core::trim_unicode_space(text);
  std::array<std::uint64_t, 3> triple{0, 0, 0};
  std::size_t start = 0;
  for (std::size_t piece = 0; piece < 3; ++piece) {
    const std::size_t dot = text.find('.', start);
    triple[piece] = version_piece(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // With no further dot, the remaining pieces keep their 0.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return triple;
}

}  // namespace

std::string PackageError::display() const {
  switch (kind) {
    case Kind::kIo:
      return "IO 错误: " + detail;
    case Kind::kZip:
      return "zip 包损坏: " + detail;
    case Kind::kJson:
      return "JSON 解析失败: " + detail;
    case Kind::kFormat:
      return "包格式错误: " + detail;
    case Kind::kUntrustedSigner:
      return "签名者密钥不在信任库: " + detail;
    case Kind::kBadSignature:
      return "签名校验失败";
    case Kind::kTampered:
      return "文件被篡改: " + detail;
    case Kind::kLimitExceeded:
      return "超出解包限制: " + detail;
  }
  // Reached only for a kind value outside the listed enumerators.
  return detail;
}

// ordered_json keeps insertion order, which fixes the key order. The strict handler makes dump
// throw on invalid UTF-8, and that exception is returned as a Json error.
PackageResult<std::string> serialize_signature_block(const SignatureBlock& block) {
  try {
    ordered_json files = ordered_json::array();
    for (const auto& f : block.files) {
      ordered_json item;
      item["path"] = f.path;
      item["sha256"] = f.sha256;
      files.push_back(std::move(item));
    }
    ordered_json out;
    out["algorithm"] = block.algorithm;
    out["key_id"] = block.key_id;
    out["pubkey"] = block.pubkey;
    out["signed_at"] = block.signed_at;
    out["manifest_sha256"] = block.manifest_sha256;
    out["files"] = std::move(files);
    out["signature"] = block.signature;
    return out.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(PackageError::json(e.what()));
  }
}

PackageResult<std::string> check_package_path(std::string_view name) {
  // The trimmed text is what gets checked and what is returned on success.
  const std::string path(core::trim_unicode_space(name));
  auto fail = [&](std::string_view what) {
    return std::unexpected(PackageError::format(std::string(what) + path));
  };
  if (path.empty()) return std::unexpected(PackageError::format("包内路径为空"));
  if (core::has_control_character(path)) {
    return std::unexpected(
        PackageError::format("包内路径不得含控制字符: " + escape_controls(path)));
  }
  // By this point the path holds no control characters, so fail can append it unescaped.
  if (path.front() == '/' || path.front() == '\\') return fail("包内路径不得为绝对路径: ");
  if (path.find('\\') != std::string::npos) return fail("包内路径必须使用正斜杠: ");
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return fail("包内路径不得含盘符: ");
  }
  // Each slash-separated segment is checked: "a//b" and a trailing "a/" give an empty segment,
  // while "./a" and "a/../b" give a dot segment.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = std::string_view(path).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty()) return fail("包内路径不得含空段: ");
    if (segment == "." || segment == "..") return fail("包内路径不得含 ./.. 段: ");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

std::string build_signed_text(std::string_view manifest_sha256,
                              const std::vector<FileHash>& files) {
  // References are sorted so the entries are not copied. Ties on path fall back to sha256, so
  // duplicate paths still come out in one fixed order, whatever the input order.
  std::vector<std::reference_wrapper<const FileHash>> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end(), [](const FileHash& a, const FileHash& b) {
    return a.path != b.path ? a.path < b.path : a.sha256 < b.sha256;
  });
  std::string text;
  text += kSignedTextTag;
  text += '\n';
  text += manifest_sha256;
  text += '\n';
  for (const FileHash& f : sorted) {
    text += f.path;
    text += '\t';
    text += f.sha256;
    text += '\n';
  }
  return text;
}

bool version_at_least(std::string_view a, std::string_view b) {
  // std::array compares element by element as numbers, so {1, 10, 0} ≥ {1, 9, 5} and "1.10" counts
  // as later than "1.9".
  return version_triple(a) >= version_triple(b);
}

std::expected<void, std::string> check_package_stem(std::string_view stem) {
  // The leading-dot rule also refuses "." and "..", so the stem can never be either of those when
  // it is joined into the cache path.
  bool ok = !stem.empty() && stem.size() <= kMaxStemBytes && stem.front() != '.';
  for (char c : stem) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok) {
    return std::unexpected(
        ".vkp 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 字符，不得以 . 开头）: " +
        std::string(stem));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> cache_dir_for_package(
    const std::filesystem::path& apps_dir, const std::filesystem::path& package) {
  const std::string stem = package.stem().string();
  // The UTF-8 test runs first, so a non-UTF-8 name gets this message rather than the stem-check
  // message. For a file named ".vkp", the stem is ".vkp" itself, which the leading-dot rule then
  // refuses.
  if (stem.empty() || !core::is_valid_utf8(stem)) {
    return std::unexpected("非法 .vkp 文件名: " + package.string());
  }
  if (auto ok = check_package_stem(stem); !ok) return std::unexpected(ok.error());
  return apps_dir / kPackageCacheFolder / stem;
}

}  // namespace velkor::vkp
