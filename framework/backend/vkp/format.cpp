#include "vkp/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>

#include "core/decimal.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "manifest/manifest_json.h"

namespace velkor::vkp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxStemBytes = 128;

bool is_control_byte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// True for C0 controls, DEL and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_control_byte(b)) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The text with control bytes written as \t, \n, \r or \xNN, for error messages.
std::string escape_controls(std::string_view text) {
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
    } else if (is_control_byte(b)) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a member of a strictly parsed object with position-carrying type errors.
class BlockReader {
 public:
  explicit BlockReader(const manifest::StrictJson& doc) : doc_(doc) {}

  std::unexpected<std::string> fail(std::string_view message, const std::string& pointer) const {
    return std::unexpected(manifest::at_position(message, doc_.end_of(pointer)));
  }
  std::unexpected<std::string> type_error(const json& v, std::string_view expected,
                                          const std::string& pointer) const {
    return fail("invalid type: " + std::string(core::json_kind_word(v)) + ", expected " +
                    std::string(expected),
                pointer);
  }

  std::expected<const json*, std::string> member(const json& object, const char* key,
                                                 const std::string& base) const {
    auto it = object.find(key);
    if (it == object.end()) return fail("missing field `" + std::string(key) + "`", base);
    return &*it;
  }

  std::expected<std::string, std::string> string(const json& object, const char* key,
                                                 const std::string& base) const {
    auto v = member(object, key, base);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return type_error(**v, "a string", base + "/" + key);
    return (*v)->get<std::string>();
  }

 private:
  const manifest::StrictJson& doc_;
};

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
  return detail;
}

std::expected<SignatureBlock, std::string> parse_signature_block(std::string_view text) {
  auto doc = manifest::parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  const BlockReader reader(*doc);
  const json& root = doc->value;
  if (!root.is_object()) return reader.type_error(root, "a signature object", "");

  SignatureBlock block;
  for (auto [key, field] : {std::pair{"algorithm", &block.algorithm},
                            {"key_id", &block.key_id},
                            {"pubkey", &block.pubkey},
                            {"manifest_sha256", &block.manifest_sha256},
                            {"signature", &block.signature}}) {
    auto value = reader.string(root, key, "");
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }

  auto signed_at = reader.member(root, "signed_at", "");
  if (!signed_at) return std::unexpected(signed_at.error());
  const json& at = **signed_at;
  if (at.is_number_unsigned() &&
      at.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    block.signed_at = static_cast<std::int64_t>(at.get<std::uint64_t>());
  } else if (at.is_number_integer() && !at.is_number_unsigned()) {
    block.signed_at = at.get<std::int64_t>();
  } else {
    return reader.type_error(at, "i64", "/signed_at");
  }

  auto files = reader.member(root, "files", "");
  if (!files) return std::unexpected(files.error());
  if (!(*files)->is_array()) return reader.type_error(**files, "a sequence", "/files");
  for (std::size_t i = 0; i < (*files)->size(); ++i) {
    const json& item = (**files)[i];
    const std::string pointer = "/files/" + std::to_string(i);
    if (!item.is_object()) return reader.type_error(item, "a file hash object", pointer);
    FileHash file;
    auto path = reader.string(item, "path", pointer);
    if (!path) return std::unexpected(path.error());
    auto sha = reader.string(item, "sha256", pointer);
    if (!sha) return std::unexpected(sha.error());
    // A control character in a listed path could shift the line layout of the signed text.
    if (has_control_character(*path)) {
      return reader.fail("control character in `path`", pointer + "/path");
    }
    file.path = std::move(*path);
    file.sha256 = std::move(*sha);
    block.files.push_back(std::move(file));
  }
  return block;
}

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

PackageResult<ManifestHead> check_package_manifest(std::string_view manifest_bytes) {
  auto doc = manifest::parse_strict_json(manifest_bytes);
  if (!doc) return std::unexpected(PackageError::format("manifest.json 解析失败: " + doc.error()));
  const json& root = doc->value;

  ManifestHead head;
  auto name = root.is_object() ? root.find("name") : root.end();
  if (!root.is_object() || name == root.end() || !name->is_string()) {
    return std::unexpected(PackageError::format("manifest 缺少 name"));
  }
  head.name = std::string(core::trim_unicode_space(name->get_ref<const std::string&>()));
  if (head.name.empty() || head.name == "." || head.name == ".." ||
      head.name.find_first_of("/\\") != std::string::npos) {
    return std::unexpected(PackageError::format("非法应用名: " + core::quote_escaped(head.name)));
  }

  if (auto version = root.find("version"); version != root.end() && version->is_string()) {
    head.version = std::string(core::trim_unicode_space(version->get_ref<const std::string&>()));
  }

  auto entry_value = root.find("entry");
  auto entry =
      manifest::deserialize_manifest_entry(entry_value == root.end() ? json() : *entry_value);
  if (!entry) return std::unexpected(PackageError::format(entry.error()));
  if (auto file = manifest::resolve_manifest_entry(*entry); !file) {
    return std::unexpected(PackageError::format(file.error()));
  }
  head.entry = std::move(*entry);

  if (auto block = root.find("vkp"); block != root.end() && block->is_object()) {
    if (auto format = block->find("format"); format != block->end()) {
      std::optional<std::uint64_t> number;
      if (format->is_number_unsigned()) {
        number = format->get<std::uint64_t>();
      } else if (format->is_number_integer() && format->get<std::int64_t>() >= 0) {
        number = static_cast<std::uint64_t>(format->get<std::int64_t>());
      }
      if (number && *number != kPackageFormat) {
        return std::unexpected(
            PackageError::format("不支持的包格式版本: " + std::to_string(*number) + "（当前支持 " +
                                 std::to_string(kPackageFormat) + "）"));
      }
    }
    if (auto min = block->find("min_framework"); min != block->end() && min->is_string()) {
      std::string trimmed(core::trim_unicode_space(min->get_ref<const std::string&>()));
      if (!trimmed.empty()) head.min_framework = std::move(trimmed);
    }
  }
  head.format = kPackageFormat;
  return head;
}

PackageResult<std::string> check_package_path(std::string_view name) {
  const std::string path(core::trim_unicode_space(name));
  auto fail = [&](std::string_view what) {
    return std::unexpected(PackageError::format(std::string(what) + path));
  };
  if (path.empty()) return std::unexpected(PackageError::format("包内路径为空"));
  if (has_control_character(path)) {
    return std::unexpected(
        PackageError::format("包内路径不得含控制字符: " + escape_controls(path)));
  }
  if (path.front() == '/' || path.front() == '\\') return fail("包内路径不得为绝对路径: ");
  if (path.find('\\') != std::string::npos) return fail("包内路径必须使用正斜杠: ");
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return fail("包内路径不得含盘符: ");
  }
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
  return version_triple(a) >= version_triple(b);
}

std::expected<void, std::string> check_package_stem(std::string_view stem) {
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
  if (stem.empty() || !core::is_valid_utf8(stem)) {
    return std::unexpected("非法 .vkp 文件名: " + package.string());
  }
  if (auto ok = check_package_stem(stem); !ok) return std::unexpected(ok.error());
  return apps_dir / kPackageCacheFolder / stem;
}

}  // namespace velkor::vkp
