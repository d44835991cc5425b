// Developer mode: the switch, and the routes that list, edit, pack and remove the unpacked apps
// of the developer folder (<root>/dev, one app per subfolder, named like the folder).
//
// The switch only saves the setting; the running framework keeps the mode it started with, and
// every developer route asks that one (require_dev_mode). The handlers do their file work
// synchronously in the request task. Names from a request pass host::dev_app_dir (the app-name
// rule, then the folder must exist) before any path is built from them.
//
// A failed settings write changes nothing: it is a refusal with the store's error, and the
// apps, their folders, their manifests and the other settings stay as they were. The metadata
// route writes its setting first and puts it back when a file cannot be written; the removal
// deletes the settings last and puts the folder (and the app) back when they cannot be deleted.
//
// The pack with removal and the removal hold the host's lock_app_changes() from the unload to
// their end, so that no enable, restart or load of the app comes between (which would leave a
// running app without a registry entry, or one whose folder is gone).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "admin/request_records.h"
#include "admin/router.h"

namespace velkor::admin {

inline constexpr std::string_view kDevModeOff =
    "开发者模式未开启（设置 → 开发者 → 开发者模式，重启框架后生效）";

// Success when `dev_mode` (the mode the framework started with) is on; kDevModeOff otherwise.
std::expected<void, std::string> require_dev_mode(bool dev_mode);

// "图标 base64 解码失败: <why>" for a text that core::base64_decode refuses: the first character
// outside the alphabet, a length that is not a multiple of 4, misplaced padding, or stray bits in
// the last symbol.
std::string describe_icon_base64_error(std::string_view text);

// POST /api/config/dev-mode. Saves `fw.dev_mode` ("1" or "0"), records config.dev_mode and
// replies {"detail", "dev_mode_active" (the running mode), "dev_mode_pending" (the saved one),
// "ok": true}; a failed write replies ok false "保存失败: <store error>" and records nothing.
nlohmann::json set_dev_mode(const AdminContext& context, bool enabled);

// GET /api/apps/dev/list: {"apps": [...], "dev_dir": <developer folder>}, one item per readable
// subfolder (links followed; names that are not UTF-8, and those set aside, "moved-*", skipped),
// sorted by name bytes. An unreadable or missing folder lists nothing. Error of the command:
// kDevModeOff.
std::expected<nlohmann::json, std::string> list_dev_apps(const AdminContext& context);

// The icon step of POST /api/apps/dev/meta, run by the router before update_dev_app_meta when
// `icon_data_b64` is not empty: the mode guard, the icon type (`icon_ext`, png when absent or
// empty; only the listed icon types), the Base64 decoding, then host::upload_dev_app_icon (at
// most 512 KiB, written atomically). Every failure is an error of the command.
std::expected<void, std::string> upload_dev_icon(const AdminContext& context,
                                                 const DevMetaBody& body);

// POST /api/apps/dev/meta: sets `author`, `description` and `nickname` (those given, empty texts
// included) in the app's manifest, and its icon from `icon_path`; merges `nickname` into the
// setting app.meta.<name> first; rewrites manifest.json; updates the loaded app's manifest.
// Records app.dev.meta as "host" and as "console" and replies ok "已保存"; every refusal is ok
// false, and a refusal after the nickname was saved ("图标复制失败: ...", a failed manifest
// write) puts app.meta.<name> back as it was (a copied icon file stays).
//
// The icon path is not followed through a link at its end ("图标文件不能是符号链接: <path>");
// it must name a regular file ("图标文件不存在: <path>") of a listed icon type, at most 512 KiB,
// whose bytes begin as an image of that type does (host::holds_icon_image; "图标内容不是 <type>
// 图像: <path>"). It is copied atomically to icon.<type>.
nlohmann::json update_dev_app_meta(const AdminContext& context, const DevMetaBody& body);

// POST /api/apps/dev/pack: packs and signs the app into <apps>/<name>-<version>.vkp with the
// developer key (vkp::pack_app_package) and, with `remove_dev`, unloads it, takes it out of the
// registry and deletes its folder (refused while a library from it is still mapped: the detail
// then says why). The app's settings are not touched.
nlohmann::json pack_dev_app(const AdminContext& context, const DevPackBody& body);

// POST /api/apps/dev/remove: unloads the app, moves its folder to
// <apps>/.trash/<name>-<unix seconds> (never over something already there), then deletes its
// settings app.disabled/meta/bind.<name> in one transaction and takes it out of the registry.
// A move that is refused (a library from the folder still mapped: a resident app or a shutdown
// still pending; a failed rename) replies "dev 目录移动失败（常驻动态库占用时可重启后手动删除）:
// <why>" and leaves the settings: the app is out of the registry and unloaded, and the next start
// finds it as it was configured. A deletion that fails ("保存失败: <store error>") moves the
// folder back and loads the app again when it was running (a disabled or stopped one keeps
// that state).
nlohmann::json remove_dev_app(const AdminContext& context, const DevPackBody& body);

}  // namespace velkor::admin
