// The app manifest: `manifest.json` at the root of every app folder. Reading (with every type
// and duplicate-key check), the reduction of `entry` to the one library of this system, the
// checks an app must pass before it is loaded, and the writing of manifests that the framework
// edits (developer folders, cached packages).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::manifest {

inline constexpr std::string_view kManifestFileName = "manifest.json";
// The largest manifest read, from a folder or a package: the app's name and texts, its entry,
// event and capability lists and its tool declarations (a description of up to 500 characters
// and a JSON Schema each). 256 KiB leaves room for a hundred tools at the longest description
// with a 1 KiB schema each.
inline constexpr std::size_t kMaxManifestBytes = 256 << 10;
// The key of the `entry` map that names this system's library, and its file extension.
inline constexpr std::string_view kEntrySystemKey = "linux";
inline constexpr std::string_view kEntryAnySystemKey = "*";
// The faults of an `entry` value (and "entry.<key> 必须为字符串" for a map value).
inline constexpr std::string_view kEntryElementNotString = "entry 数组元素必须为字符串";
inline constexpr std::string_view kEntryBadForm = "entry 形态非法（支持字符串/数组/平台映射）";
inline constexpr std::string_view kLibraryExtension = "so";

// The capability groups, in the order error texts list them.
inline constexpr std::array<std::string_view, 6> kCapabilityGroups = {"send", "media", "recall",
                                                                      "kv",   "guild", "admin"};

struct ToolDecl {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // null when absent; validate_manifest accepts only null or object

  bool operator==(const ToolDecl&) const = default;
};

struct ManifestFile {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string icon;
  // The library for this system, already reduced: empty, or one file name relative to the app
  // folder (never absolute, never climbing out with "..").
  std::vector<std::string> entry;
  std::vector<std::string> subscribe;
  std::vector<std::string> capabilities;
  bool persist = false;
  std::string settings_ui;
  std::vector<ToolDecl> tools;

  bool operator==(const ManifestFile&) const = default;
};

// The written forms of `entry`: none (null or absent), a list of file names, or a map from
// system name to file name.
using ManifestEntryList = std::vector<std::string>;
using ManifestEntryMap = std::map<std::string, std::string>;
using ManifestEntry = std::variant<std::monostate, ManifestEntryList, ManifestEntryMap>;

// Reads `<folder>/manifest.json`, opened without following a link at its name and read only when
// it is the program's own (os::read_own_file: a regular file of one of the program's
// accounts, with one name, closed to others' writing). Errors: os::read_own_file's text
// ("<path>: <reason>"), or the first
// fault of the text with its line and column: syntax, a repeated key, a missing `name`, a
// value of the wrong JSON type (null is accepted only for `entry` and `parameters`), or an
// `entry` fault (the texts of deserialize_manifest_entry and resolve_manifest_entry).
std::expected<ManifestFile, std::string> read_manifest_file(const std::filesystem::path& folder);

// The same reading over manifest text already in memory.
std::expected<ManifestFile, std::string> parse_manifest(std::string_view text);

// The written form of an `entry` value. Errors: "entry 数组元素必须为字符串",
// "entry.<key> 必须为字符串", "entry 形态非法（支持字符串/数组/平台映射）".
std::expected<ManifestEntry, std::string> deserialize_manifest_entry(const nlohmann::json& value);

// The file this system loads: the first list element, or the map's "linux" value, else its
// "*" value; none when there is no such file. A file that would lie outside the app folder
// (absolute, or with a ".." component) is refused with
// "entry 必须是应用目录内的相对路径: <file>".
std::expected<std::optional<std::string>, std::string> resolve_manifest_entry(
    const ManifestEntry& entry);

// The checks run before loading; the first failing check's text.
std::expected<void, std::string> validate_manifest(const ManifestFile& manifest);

// The rule every app name follows (the first check of validate_manifest): not blank, and usable
// as one folder name under the data folder, a setting-key part and a thread-name part. Errors:
// "应用名为空", "应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: <name>".
std::expected<void, std::string> validate_app_name(std::string_view name);

// "./app.<name>.velkor.so".
std::string default_dev_entry(std::string_view name);

// Gives a developer folder a manifest: writes the default one when none exists, or rewrites
// the existing one with `name` when its "name" differs (keeping every other key). Writes
// nothing when the name already matches. Nothing is read or written unless the folder is the
// program's own (os::not_own_folder from the folder above it); else the error is
// "应用代码目录不属于本程序: <reason>". The manifest is read as read_manifest_file reads it (a
// link at its name is not followed, a file not the program's own is not read).
std::expected<void, std::string> ensure_dev_manifest(const std::filesystem::path& folder,
                                                     std::string_view name);

// The manifest of `folder` as a JSON object, for editing: "读取清单失败: {}" when the file
// cannot be read, "清单解析失败: {}" when it is not JSON or not an object (a top-level null
// reads as an empty object).
std::expected<nlohmann::json, std::string> read_manifest_object(
    const std::filesystem::path& folder);

// Pretty-printed text (two-space indentation, keys in ascending byte order) of a manifest
// object; the serialiser's error (for example text that is not UTF-8) on failure, or
// "写出 <n> 字节，超过 262144B 上限" when the text is longer than kMaxManifestBytes (it could
// not be read back).
std::expected<std::string, std::string> serialize_manifest(const nlohmann::json& object);

// Atomically replaces `<folder>/manifest.json` with serialize_manifest(object). Errors:
// "清单序列化失败: {}", "清单写回失败: {}".
std::expected<void, std::string> write_manifest_object(const std::filesystem::path& folder,
                                                       const nlohmann::json& object);

}  // namespace velkor::manifest
