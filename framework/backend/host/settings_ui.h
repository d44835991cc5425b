// Icons uploaded for developer apps. (An app's settings page is looked up by
// AppHost::settings_ui_path.)
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_host.h"

namespace velkor::host {

inline constexpr std::size_t kMaxIconBytes = 512 * 1024;

// `extension` in ASCII lower case when it is one of the icon types png, jpg, gif, svg, ico,
// jpeg and webp; none otherwise.
std::optional<std::string> listed_icon_extension(std::string_view extension);

// True when `bytes` begin as an image of the listed icon type `type` (lower case) does: png
// "\x89PNG\r\n\x1a\n"; jpg and jpeg FF D8 FF; gif "GIF87a" or "GIF89a"; webp "RIFF", four
// bytes, "WEBP"; ico 00 00 01 00; svg markup: after an optional UTF-8 byte order mark and white
// space a "<", and "<svg" somewhere. Only the start is looked at: the image is not decoded.
bool holds_icon_image(std::string_view type, std::string_view bytes);

// Stores `bytes` as <dev folder>/<name>/icon.<ext> (ext: the given extension in lower case when
// it is png, jpg, gif, svg, ico, jpeg or webp, else png), points the manifest's `icon` at
// "./icon.<ext>" (on disk, and in the registered app's manifest), records the audit entry
// "app.dev.icon" and returns that path. Errors: those of dev_app_dir and
// manifest::ensure_dev_manifest, "图标内容为空", "图标超过 512KB 上限", "图标写入失败: ...", and
// the manifest reading and writing texts. A failure leaves what earlier steps wrote.
std::expected<std::string, std::string> upload_dev_app_icon(AppHost& host, std::string_view name,
                                                            std::string_view extension,
                                                            std::string_view bytes);

}  // namespace velkor::host
