/*
 * Accepts an icon upload for an app in the developer folder and records it wherever the icon is
 * shown. upload_dev_app_icon runs in a fixed order: resolve the folder, make sure a manifest
 * exists, check the bytes, write icon.<ext>, rewrite the manifest's icon key, update the loaded
 * entry, then audit. Each step returns its error text at once, so a later failure keeps what
 * earlier steps wrote. listed_icon_extension chooses the file extension; holds_icon_image compares
 * the leading bytes with known image signatures.
 */
#include "host/settings_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/ascii.h"
#include "host/app_entry.h"
#include "host/apps.h"
#include "manifest/manifest.h"
#include "os/file_replace.h"

namespace velkor::host {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kIconExtensions = {"png", "jpg",  "gif", "svg",
                                                             "ico", "jpeg", "webp"};

}  // namespace

std::optional<std::string> listed_icon_extension(std::string_view extension) {
  std::string lower = core::ascii_lower(extension);
  // The lookup happens after lower-casing, so "PNG" returns "png" and "bmp" returns none.
  if (std::ranges::find(kIconExtensions, lower) == kIconExtensions.end()) return std::nullopt;
  return lower;
}

bool holds_icon_image(std::string_view type, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (type == "png") return bytes.starts_with("\x89PNG\r\n\x1a\n"sv);
  if (type == "jpg" || type == "jpeg") return bytes.starts_with("\xFF\xD8\xFF"sv);
  if (type == "gif") return bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv);
  if (type == "webp") {
    // The size test keeps substr(8, 4) inside the bytes: "RIFF", then a four-byte length, then
    // "WEBP".
    return bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv;
  }
  if (type == "ico") return bytes.starts_with("\x00\x00\x01\x00"sv);
  if (type == "svg") {
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
    // Only the first non-space character must be '<'. "<svg" may come later, for example after an
    // XML declaration, and is matched case-sensitively.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<' &&
           text.find("<svg"sv) != std::string_view::npos;
  }
  return false;
}

std::expected<std::string, std::string> upload_dev_app_icon(AppHost& host, std::string_view name,
                                                            std::string_view extension,
                                                            std::string_view bytes) {
  auto folder = dev_app_dir(host, name);
  if (!folder) return std::unexpected(folder.error());
  if (auto ok = manifest::ensure_dev_manifest(*folder, name); !ok)
    return std::unexpected(ok.error());
  // The bytes are checked only after ensure_dev_manifest, so a refused upload can still leave a
  // newly written default manifest.
  if (bytes.empty()) return std::unexpected(std::string("图标内容为空"));
  if (bytes.size() > kMaxIconBytes) return std::unexpected(std::string("图标超过 512KB 上限"));

  // An unlisted extension becomes png instead of an error. An icon file written earlier under
  // another extension is left in place.
  const std::string ext = listed_icon_extension(extension).value_or("png");
  if (auto written = os::replace_file(*folder / fmt::format("icon.{}", ext), bytes); !written) {
    return std::unexpected(fmt::format("图标写入失败: {}", written.error()));
  }

  const std::string icon = fmt::format("./icon.{}", ext);
  // The manifest is read as a generic object and only its icon key is set, so unknown keys survive
  // the rewrite.
  auto object = manifest::read_manifest_object(*folder);
  if (!object) return std::unexpected(object.error());
  (*object)["icon"] = icon;
  if (auto ok = manifest::write_manifest_object(*folder, *object); !ok)
    return std::unexpected(ok.error());

  // If the app is not loaded, this step is skipped; the file and manifest on disk are still
  // updated.
  if (auto entry = host.find_app(name)) entry->set_icon(icon);
  record_audit(host.audit(), "host", "app.dev.icon", std::string(name),
               "开发中应用图标已更新（web 上传）");
  return icon;
}

}  // namespace velkor::host
