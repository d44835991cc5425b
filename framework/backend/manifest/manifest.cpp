/*
 * Reads, validates and edits app manifests. Reading goes from read_text (owner-checked and capped
 * at kMaxManifestBytes) through parse_strict_json to FieldReader, which reports type faults at the
 * position the parsed document records for a member's JSON pointer. parse_manifest fills
 * ManifestFile field by field and reduces `entry` to at most one file through
 * deserialize_manifest_entry and resolve_manifest_entry. validate_manifest is a separate pass over
 * that struct, to be run before loading. Editing works on the raw JSON object instead:
 * read_manifest_object, then write_manifest_object, which serialises under the same cap and
 * replaces the file; ensure_dev_manifest combines the two for developer folders.
 */
#include "manifest/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ascii.h"
#include "core/fs.h"
#include "core/json/json_read.h"
#include "core/utf8.h"
#include "manifest/manifest_json.h"
#include "os/file_replace.h"
#include "os/own_entry.h"
#include "proto/app.pb.h"

namespace velkor::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxToolNameChars = 64;
constexpr std::size_t kMaxToolDescriptionChars = 500;

// A FIFO, a device or an endless file planted in an app folder must not hold the reader up.
// A link at the manifest's name is not followed, and a file that is not the program's own (of
// another account, with another name, open to others' writing) is not read.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  // A file longer than kMaxManifestBytes fails here, before any parsing.
  auto text = os::read_own_file(path, kMaxManifestBytes);
  if (!text) return std::unexpected(std::move(text.error().text));
  return std::move(*text);
}

// Typed access to the members of a parsed manifest, with positions for the error texts.
class FieldReader {
 public:
  // Holds a reference, so the reader must not outlive the parsed document it was built from.
  explicit FieldReader(const StrictJson& doc) : doc_(doc) {}

  // The message gets the line and column where the member at `pointer` ends; "" addresses the
  // whole document.
  std::unexpected<std::string> fail(std::string_view message, const std::string& pointer) const {
    return std::unexpected(at_position(message, doc_.end_of(pointer)));
  }

  // For a number where a string belongs, this gives "invalid type: <kind word of the number>,
  // expected a string".
  std::unexpected<std::string> type_error(const json& value, std::string_view expected,
                                          const std::string& pointer) const {
    return fail("invalid type: " + std::string(core::json_kind_word(value)) + ", expected " +
                    std::string(expected),
                pointer);
  }

  // A string member; `fallback` when absent; null or any other type is an error.
  std::expected<std::string, std::string> string(const json& object, const char* key,
                                                 const std::string& base) const {
    // An absent key yields an empty string, so callers cannot tell absence from "". The pointer is
    // base plus key, for example "/tools/2/name".
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (!it->is_string()) return type_error(*it, "a string", base + "/" + key);
    return it->get<std::string>();
  }

  std::expected<std::vector<std::string>, std::string> strings(const json& object,
                                                               const char* key) const {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end()) return out;
    // The pointer is built from the root, so this reader only fits top-level members, for example
    // "/subscribe/1".
    const std::string pointer = std::string("/") + key;
    if (!it->is_array()) return type_error(*it, "a sequence of strings", pointer);
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& item = (*it)[i];
      if (!item.is_string()) {
        return type_error(item, "a string", pointer + "/" + std::to_string(i));
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const StrictJson& doc_;
};

std::expected<std::vector<ToolDecl>, std::string> read_tools(const FieldReader& reader,
                                                             const json& manifest) {
  std::vector<ToolDecl> tools;
  auto it = manifest.find("tools");
  if (it == manifest.end()) return tools;
  if (!it->is_array()) return reader.type_error(*it, "a sequence of tools", "/tools");
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    const std::string pointer = "/tools/" + std::to_string(i);
    if (!item.is_object()) return reader.type_error(item, "a tool object", pointer);
    ToolDecl tool;
    // `name` must be present, unlike the other tool fields; string() alone would accept its
    // absence.
    if (!item.contains("name")) return reader.fail("missing field `name`", pointer);
    auto name = reader.string(item, "name", pointer);
    if (!name) return std::unexpected(name.error());
    tool.name = std::move(*name);
    auto description = reader.string(item, "description", pointer);
    if (!description) return std::unexpected(description.error());
    tool.description = std::move(*description);
    // Any JSON value is kept here. validate_manifest later accepts only null or an object.
    if (auto p = item.find("parameters"); p != item.end()) tool.parameters = *p;
    tools.push_back(std::move(tool));
  }
  return tools;
}

bool is_event_type_name(const std::string& name) {
  velkor::app::v2::EventType type{};
  // The zero value UNSPECIFIED parses but is no real subscription, so it is refused.
  return velkor::app::v2::EventType_Parse(name, &type) &&
         type != velkor::app::v2::EVENT_TYPE_UNSPECIFIED;
}

bool is_capability_group(std::string_view name) {
  for (auto group : kCapabilityGroups) {
    if (group == name) return true;
  }
  return false;
}

// The text split at both "/" and "\", keeping empty pieces.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running to i == size emits the final piece. "a//b/" gives "a", "", "b", "".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool has_parent_component(std::string_view path) {
  for (auto part : split_components(path)) {
    // Only a whole ".." component counts; "..x" or "a..b" does not.
    if (part == "..") return true;
  }
  return false;
}

bool is_tool_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A name that cannot serve as a folder name under the data folder, a setting-key part or a
// thread-name part.
bool is_unsafe_app_name(std::string_view name) {
  // Starts true, so an empty name, ".", or ".." is unsafe.
  bool only_dots = true;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 names are allowed.
    if (c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7F) return true;
    if (c != '.') only_dots = false;
  }
  return only_dots;
}

std::string join_groups() {
  std::string out;
  for (auto group : kCapabilityGroups) {
    if (!out.empty()) out += ", ";
    out += group;
  }
  return out;
}

}  // namespace

std::expected<ManifestEntry, std::string> deserialize_manifest_entry(const json& value) {
  // null means "no entry", the same as an absent key.
  if (value.is_null()) return ManifestEntry{};
  // A single string becomes a one-element list, so later steps see only two shapes.
  if (value.is_string()) return ManifestEntry{ManifestEntryList{value.get<std::string>()}};
  if (value.is_array()) {
    ManifestEntryList list;
    for (const json& item : value) {
      if (!item.is_string()) return std::unexpected(std::string(kEntryElementNotString));
      list.push_back(item.get<std::string>());
    }
    return ManifestEntry{std::move(list)};
  }
  if (value.is_object()) {
    ManifestEntryMap map;
    // Keys are not checked here; only the values must be strings.
    for (const auto& [key, item] : value.items()) {
      if (!item.is_string()) return std::unexpected("entry." + key + " 必须为字符串");
      map.emplace(key, item.get<std::string>());
    }
    return ManifestEntry{std::move(map)};
  }
  return std::unexpected(std::string(kEntryBadForm));
}

std::expected<std::optional<std::string>, std::string> resolve_manifest_entry(
    const ManifestEntry& entry) {
  std::optional<std::string> file;
  // An empty list falls through to no file at all.
  if (const auto* list = std::get_if<ManifestEntryList>(&entry); list && !list->empty()) {
    file = list->front();
  } else if (const auto* map = std::get_if<ManifestEntryMap>(&entry)) {
    // "linux" wins over "*": {"*": "a.so", "linux": "b.so"} resolves to "b.so".
    if (auto it = map->find(std::string(kEntrySystemKey)); it != map->end()) {
      file = it->second;
    } else if (auto any = map->find(std::string(kEntryAnySystemKey)); any != map->end()) {
      file = any->second;
    }
  }
  // A library outside the app folder would escape whatever vouched for the folder's files.
  if (file && (file->starts_with('/') || has_parent_component(*file))) {
    return std::unexpected("entry 必须是应用目录内的相对路径: " + *file);
  }
  return file;
}

std::expected<ManifestFile, std::string> parse_manifest(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  const FieldReader reader(*doc);
  const json& root = doc->value;
  if (!root.is_object()) return reader.type_error(root, "a manifest object", "");

  ManifestFile manifest;
  // Presence is checked here, but an empty or blank name still parses; validate_app_name refuses
  // it later.
  if (!root.contains("name")) return reader.fail("missing field `name`", "");
  // Each field is left empty when its key is absent.
  for (auto [key, field] : {std::pair{"name", &manifest.name},
                            {"version", &manifest.version},
                            {"description", &manifest.description},
                            {"author", &manifest.author},
                            {"icon", &manifest.icon}}) {
    auto value = reader.string(root, key, "");
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }

  if (auto it = root.find("entry"); it != root.end()) {
    auto form = deserialize_manifest_entry(*it);
    if (!form) return reader.fail(form.error(), "/entry");
    auto file = resolve_manifest_entry(*form);
    if (!file) return reader.fail(file.error(), "/entry");
    // At most one element ever lands in entry; none when the form resolved to no file.
    if (*file) manifest.entry.push_back(std::move(**file));
  }

  auto subscribe = reader.strings(root, "subscribe");
  if (!subscribe) return std::unexpected(subscribe.error());
  manifest.subscribe = std::move(*subscribe);
  auto capabilities = reader.strings(root, "capabilities");
  if (!capabilities) return std::unexpected(capabilities.error());
  manifest.capabilities = std::move(*capabilities);

  // persist stays false when the key is absent.
  if (auto it = root.find("persist"); it != root.end()) {
    if (!it->is_boolean()) return reader.type_error(*it, "a boolean", "/persist");
    manifest.persist = it->get<bool>();
  }
  auto settings_ui = reader.string(root, "settings_ui", "");
  if (!settings_ui) return std::unexpected(settings_ui.error());
  manifest.settings_ui = std::move(*settings_ui);

  auto tools = read_tools(reader, root);
  if (!tools) return std::unexpected(tools.error());
  manifest.tools = std::move(*tools);
  return manifest;
}

std::expected<ManifestFile, std::string> read_manifest_file(const fs::path& folder) {
  auto text = read_text(folder / kManifestFileName);
  if (!text) return std::unexpected(text.error());
  return parse_manifest(*text);
}

std::expected<void, std::string> validate_app_name(std::string_view name) {
  // Blank after Unicode trimming: "   " is refused as empty.
  if (core::trim_unicode_space(name).empty()) return std::unexpected("应用名为空");
  if (is_unsafe_app_name(name)) {
    return std::unexpected("应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: " +
                           std::string(name));
  }
  return {};
}

std::expected<void, std::string> validate_manifest(const ManifestFile& manifest) {
  if (auto named = validate_app_name(manifest.name); !named) return named;
  for (const auto& event : manifest.subscribe) {
    if (!is_event_type_name(event)) return std::unexpected("未知订阅事件: " + event);
  }
  for (const auto& group : manifest.capabilities) {
    if (!is_capability_group(group)) {
      return std::unexpected("未知能力组: " + group + "（合法值: " + join_groups() + "）");
    }
  }
  const std::string& ui = manifest.settings_ui;
  if (!ui.empty()) {
    // Stricter than entry: a leading backslash and any colon are also refused.
    if (ui.starts_with('/') || ui.starts_with('\\') || ui.find(':') != std::string::npos ||
        has_parent_component(ui)) {
      return std::unexpected("settings_ui 必须是应用目录内的相对路径: " + ui);
    }
    // The extension check ignores case, so "UI.HTML" passes.
    if (!core::ascii_lower(ui).ends_with(".html")) {
      return std::unexpected("settings_ui 必须是单文件 .html（JS/CSS 内联）: " + ui);
    }
  }
  std::vector<std::string_view> seen;
  for (const auto& tool : manifest.tools) {
    // Names are checked and compared trimmed, so " a" and "a" count as duplicates. The views in
    // `seen` point into manifest.tools, which outlives the loop.
    const std::string_view t = core::trim_unicode_space(tool.name);
    bool valid = !t.empty() && t.size() <= kMaxToolNameChars;
    for (char c : t) valid = valid && is_tool_name_char(c);
    if (!valid) {
      return std::unexpected("工具名非法: \"" + tool.name + "\"（≤64 字符，仅字母数字 _-）");
    }
    for (auto earlier : seen) {
      if (earlier == t) return std::unexpected("工具名清单内重复: " + std::string(t));
    }
    seen.push_back(t);
    // Counts characters, not bytes, so 500 Chinese characters pass.
    if (core::count_chars(tool.description) > kMaxToolDescriptionChars) {
      return std::unexpected("工具 " + std::string(t) + " 描述 ≤500 字符");
    }
    // null stands for "no parameters".
    if (!tool.parameters.is_null() && !tool.parameters.is_object()) {
      return std::unexpected("工具 " + std::string(t) + " parameters 须为 JSON Schema object");
    }
  }
  return {};
}

std::string default_dev_entry(std::string_view name) {
  // For "demo" this gives "./app.demo.velkor.so".
  return "./app." + std::string(name) + ".velkor." + std::string(kLibraryExtension);
}

std::expected<std::string, std::string> serialize_manifest(const json& object) {
  std::string text;
  try {
    // The strict error handler throws on strings that are not valid UTF-8, which becomes the
    // returned error.
    text = object.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Indentation makes the text longer than the one it was read from: a manifest written
  // past the cap could not be read again.
  if (text.size() > kMaxManifestBytes) {
    return std::unexpected("写出 " + std::to_string(text.size()) + " 字节，超过 " +
                           std::to_string(kMaxManifestBytes) + "B 上限");
  }
  return text;
}

std::expected<void, std::string> write_manifest_object(const fs::path& folder, const json& object) {
  auto text = serialize_manifest(object);
  if (!text) return std::unexpected("清单序列化失败: " + text.error());
  // The written file is created with mode 0600, readable and writable by the owner only.
  auto written = os::replace_file(folder / kManifestFileName, *text, 0600);
  if (!written) return std::unexpected("清单写回失败: " + written.error());
  return {};
}

std::expected<json, std::string> read_manifest_object(const fs::path& folder) {
  auto text = read_text(folder / kManifestFileName);
  if (!text) return std::unexpected("读取清单失败: " + text.error());
  auto doc = parse_strict_json(*text);
  if (!doc) return std::unexpected("清单解析失败: " + doc.error());
  json object = std::move(doc->value);
  // A top-level null reads as an empty object, so editing can start from it.
  if (object.is_null()) return json::object();
  if (!object.is_object()) {
    return std::unexpected("清单解析失败: 顶层须为 JSON 对象，实为 " +
                           std::string(core::json_kind_word(object)));
  }
  return object;
}

std::expected<void, std::string> ensure_dev_manifest(const fs::path& folder,
                                                     std::string_view name) {
  // A bare folder name has no parent, so its ownership is checked from ".".
  const fs::path above = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (auto why = os::not_own_folder(above, folder)) {
    return std::unexpected("应用代码目录不属于本程序: " + *why);
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link at the name counts as existing and goes to
  // the reading branch, where read_own_file refuses it. A status error is treated as a missing
  // file, and the default is written.
  const auto status = fs::symlink_status(folder / kManifestFileName, ec);
  if (ec || !fs::exists(status)) {
    json manifest = {
        {"author", ""},
        {"capabilities", json::array()},
        {"description", ""},
        {"entry", json::array({default_dev_entry(name)})},
        {"icon", ""},
        {"name", std::string(name)},
        {"subscribe", json::array()},
        {"version", "0.1.0-dev"},
    };
    return write_manifest_object(folder, manifest);
  }
  auto object = read_manifest_object(folder);
  if (!object) return std::unexpected(object.error());
  // A matching name means nothing is written.
  if (auto it = object->find("name");
      it != object->end() && it->is_string() && it->get_ref<const std::string&>() == name) {
    return {};
  }
  (*object)["name"] = std::string(name);
  return write_manifest_object(folder, *object);
}

}  // namespace velkor::manifest
