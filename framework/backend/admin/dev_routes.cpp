#include "admin/dev_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "admin/api_reply.h"
#include "admin/data_url.h"
#include "core/base64.h"
#include "core/errno_text.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/app_status.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host/logs.h"
#include "host/settings_ui.h"
#include "manifest/manifest.h"
#include "os/file_replace.h"
#include "os/own_entry.h"
#include "os/shared_library.h"
#include "store/settings.h"
#include "store/store.h"
#include "vkp/pack.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "velkor_admin";
constexpr std::string_view kMetaSaved = "开发中应用元数据已更新";
constexpr std::string_view kTrashFolder = ".trash";

json refuse(std::string detail) { return reply_fail_owned(std::move(detail)).take(); }

std::string base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!core::base64_symbol_value(text[i]) && text[i] != '=') {
      return fmt::format("第 {} 个字符 {} 不是 Base64 字符", i + 1,
                         core::quote_escaped(text.substr(i, 1)));
    }
  }
  if (text.size() % 4 != 0) return fmt::format("长度 {} 不是 4 的倍数", text.size());
  const std::size_t pad = text.find('=');
  if (pad != std::string_view::npos) {
    if (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos) {
      return fmt::format("第 {} 个字符处的填充符 = 位置不对", pad + 1);
    }
    // One "=": the third symbol of the last group keeps 2 unused bits; two: the second keeps 4.
    const std::size_t last = pad - 1;
    const int unused_mask = text.size() - pad == 1 ? 0x3 : 0xF;
    if ((core::base64_symbol_value(text[last]).value_or(0) & unused_mask) != 0) {
      return fmt::format("末尾符号 {} 含非零的多余位", core::quote_escaped(text.substr(last, 1)));
    }
  }
  return "无法解码";
}

std::string unsupported_icon_type(std::string_view extension) {
  return fmt::format("图标格式不支持: {}（仅支持 png、jpg、jpeg、gif、svg、ico、webp）",
                     core::quote_escaped(extension));
}

// An icon read from a path the request names, ready to be written into the app folder.
struct IconCopy {
  std::string file_name;  // icon.<type>
  std::string bytes;
  std::string manifest_value;  // ./icon.<type>
};

// The source may lie anywhere (the console's file dialog picks it), so only a regular file of a
// listed icon type, at most kMaxIconBytes and holding an image of that type is taken: a path to
// a key or a database is refused before a byte of it is read, and a link named like an icon
// (logo.png -> a key file) is not followed.
std::expected<IconCopy, std::string> read_icon_source(const std::string& path_text) {
  const fs::path source(path_text);
  const auto linked = [&] { return std::unexpected("图标文件不能是符号链接: " + path_text); };
  const auto missing = [&] { return std::unexpected("图标文件不存在: " + path_text); };
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(source, ec);
  if (fs::is_symlink(status)) return linked();
  if (!fs::is_regular_file(status)) return missing();
  std::string extension = source.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  const auto type = core::is_valid_utf8(extension) ? host::listed_icon_extension(extension)
                                                   : std::optional<std::string>();
  if (!type) return std::unexpected(unsupported_icon_type(extension));
  // Opened without following a link, should one have been put in its place meanwhile.
  auto bytes = core::read_regular_file_at_most_no_follow(source, host::kMaxIconBytes);
  if (!bytes) {
    const std::error_code error = bytes.error();
    if (error == std::errc::file_too_large) {
      return std::unexpected(std::string("图标超过 512KB 上限"));
    }
    if (error == std::errc::too_many_symbolic_link_levels) return linked();
    if (error == std::errc::invalid_argument || error == std::errc::no_such_file_or_directory) {
      return missing();
    }
    return std::unexpected(fmt::format("图标复制失败: {}: {}", source.string(), error.message()));
  }
  if (!host::holds_icon_image(*type, *bytes)) {
    return std::unexpected(fmt::format("图标内容不是 {} 图像: {}", *type, path_text));
  }
  return IconCopy{"icon." + *type, std::move(*bytes), "./icon." + *type};
}

std::string meta_key(std::string_view name) { return fmt::format("app.meta.{}", name); }

// Merges `nickname` into app.meta.<name> (a missing value, or one that is not a JSON object,
// starts an empty object).
std::expected<void, store::StoreError> save_nickname(store::Store& store, std::string_view name,
                                                     const std::string& nickname) {
  const std::string key = meta_key(name);
  json meta = read_config_json(store, key).value_or(json::object());
  if (!meta.is_object()) meta = json::object();
  meta["nickname"] = nickname;
  return store::set_setting(store, key, write_json(meta));
}

// Puts app.meta.<name> back as it was before save_nickname (`before`: its text, none when it
// was absent). A failure is logged: the refusal the caller sends says what did not happen.
void restore_meta(store::Store& store, std::string_view name,
                  const std::optional<std::string>& before) {
  const std::string key = meta_key(name);
  std::expected<void, store::StoreError> restored;
  if (before) {
    restored = store::set_setting(store, key, *before);
  } else if (auto deleted = store::delete_setting(store, key); !deleted) {
    restored = std::unexpected(deleted.error());
  }
  if (!restored) {
    log::warn(kTarget, fmt::format("开发中应用昵称未能恢复: {}", restored.error().to_string()),
              {{"app", name}});
  }
}

// The settings a developer app leaves behind, deleted in one transaction: all or none.
std::expected<void, store::StoreError> delete_app_settings(store::Store& store,
                                                           std::string_view name) {
  return store.with_connection(
      [&](store::Connection& db) -> std::expected<void, store::StoreError> {
        auto tx = store::Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        for (const char* prefix : {"app.disabled.", "app.meta.", "app.bind."}) {
          if (auto deleted = store::delete_setting(db, fmt::format("{}{}", prefix, name));
              !deleted) {
            return std::unexpected(deleted.error());
          }
        }
        return tx->commit();
      });
}

std::string library_held(const fs::path& folder) {
  return fmt::format("{}: 目录内的动态库仍被本进程占用", folder.string());
}

// Deletes a developer app's folder, unless a library from it is still mapped (a resident app, or
// a shutdown still pending): its code would go on running from files that are gone.
std::expected<void, std::string> delete_dev_folder(const fs::path& folder) {
  if (os::library_mapped_from(folder)) return std::unexpected(library_held(folder));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  return {};
}

json dev_app_item(const AdminContext& context, const fs::path& folder, const std::string& name) {
  const auto manifest = manifest::read_manifest_file(folder);
  const std::string dll = fmt::format("app.{}.velkor.{}", name, manifest::kLibraryExtension);
  std::error_code ec;
  const bool has_dll = fs::exists(folder / dll, ec);
  json state = nullptr;
  if (const auto entry = context.host->find_app(name)) state = std::string(entry->status().word());

  json item = json::object();
  item["author"] = manifest ? manifest->author : "";
  item["description"] = manifest ? manifest->description : "";
  item["dll"] = dll;
  item["has_dll"] = has_dll;
  item["has_manifest"] = manifest.has_value();
  item["icon"] = manifest ? make_data_url(folder, manifest->icon) : "";
  item["is_dev"] = true;
  item["name"] = name;
  item["state"] = std::move(state);
  item["version"] = manifest ? manifest->version : "";
  return item;
}

}  // namespace

std::expected<void, std::string> require_dev_mode(bool dev_mode) {
  if (!dev_mode) return std::unexpected(std::string(kDevModeOff));
  return {};
}

std::string describe_icon_base64_error(std::string_view text) {
  return "图标 base64 解码失败: " + base64_fault(text);
}

json set_dev_mode(const AdminContext& context, bool enabled) {
  if (auto saved = store::set_setting(*context.store, "fw.dev_mode", enabled ? "1" : "0"); !saved) {
    return refuse("保存失败: " + saved.error().to_string());
  }
  const std::string text =
      enabled ? "开发者模式已开启（重启框架后生效）" : "开发者模式已关闭（重启框架后生效）";
  host::record_audit(*context.audit, "console", "config.dev_mode", "fw", text);
  return reply_ok(text)
      .with("dev_mode_pending", enabled)
      .with("dev_mode_active", context.dev_mode)
      .value();
}

std::expected<json, std::string> list_dev_apps(const AdminContext& context) {
  if (auto on = require_dev_mode(context.dev_mode); !on) return std::unexpected(on.error());
  const fs::path& dev_dir = context.host->dev_dir();
  std::vector<std::pair<std::string, json>> items;
  std::error_code ec;
  for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;  // links are followed
    std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || os::is_set_aside_name(name)) continue;
    json item = dev_app_item(context, it->path(), name);
    items.emplace_back(std::move(name), std::move(item));
  }
  std::ranges::sort(items, {}, &std::pair<std::string, json>::first);
  json apps = json::array();
  for (auto& [name, item] : items) apps.push_back(std::move(item));
  return json{{"apps", std::move(apps)}, {"dev_dir", dev_dir.string()}};
}

std::expected<void, std::string> upload_dev_icon(const AdminContext& context,
                                                 const DevMetaBody& body) {
  if (auto on = require_dev_mode(context.dev_mode); !on) return on;
  std::string type = "png";
  if (body.icon_ext && !body.icon_ext->empty()) {
    auto listed = host::listed_icon_extension(*body.icon_ext);
    if (!listed) return std::unexpected(unsupported_icon_type(*body.icon_ext));
    type = std::move(*listed);
  }
  const std::string_view encoded =
      body.icon_data_b64 ? std::string_view(*body.icon_data_b64) : std::string_view();
  const auto bytes = core::base64_decode(encoded);
  if (!bytes) return std::unexpected(describe_icon_base64_error(encoded));
  auto written = host::upload_dev_app_icon(*context.host, body.name, type, *bytes);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

json update_dev_app_meta(const AdminContext& context, const DevMetaBody& body) {
  if (auto on = require_dev_mode(context.dev_mode); !on) return refuse(std::move(on.error()));
  host::AppHost& host = *context.host;
  auto folder = host::dev_app_dir(host, body.name);
  if (!folder) return refuse(std::move(folder.error()));
  if (auto ensured = manifest::ensure_dev_manifest(*folder, body.name); !ensured) {
    return refuse(std::move(ensured.error()));
  }
  auto object = manifest::read_manifest_object(*folder);
  if (!object) return refuse(std::move(object.error()));
  if (body.author) (*object)["author"] = *body.author;
  if (body.description) (*object)["description"] = *body.description;
  if (body.nickname) (*object)["nickname"] = *body.nickname;

  std::optional<IconCopy> icon;
  if (body.icon_path && !core::trim_unicode_space(*body.icon_path).empty()) {
    auto read = read_icon_source(*body.icon_path);
    if (!read) return refuse(std::move(read.error()));
    icon = std::move(*read);
    (*object)["icon"] = icon->manifest_value;
  }
  if (auto text = manifest::serialize_manifest(*object); !text) {
    return refuse("清单序列化失败: " + text.error());
  }

  // Everything that can be checked was; the setting goes first, so that a store failure leaves
  // the folder and the loaded app as they were, and is put back when a file cannot be written.
  std::optional<std::string> meta_before;
  if (body.nickname) {
    auto before = store::read_setting(*context.store, meta_key(body.name));
    if (!before) return refuse("保存失败: " + before.error().to_string());
    meta_before = std::move(*before);
    if (auto saved = save_nickname(*context.store, body.name, *body.nickname); !saved) {
      return refuse("保存失败: " + saved.error().to_string());
    }
  }
  const auto undo_nickname = [&] {
    if (body.nickname) restore_meta(*context.store, body.name, meta_before);
  };
  if (icon) {
    if (auto written = os::replace_file(*folder / icon->file_name, icon->bytes); !written) {
      undo_nickname();
      return refuse("图标复制失败: " + written.error());
    }
  }
  if (auto written = manifest::write_manifest_object(*folder, *object); !written) {
    undo_nickname();
    return refuse(std::move(written.error()));
  }
  if (const auto entry = host.find_app(body.name)) {
    entry->set_display(body.author, body.description,
                       icon ? std::optional(icon->manifest_value) : std::nullopt);
  }
  host::record_audit(*context.audit, "host", "app.dev.meta", body.name, std::string(kMetaSaved));
  host::record_audit(*context.audit, "console", "app.dev.meta", body.name, std::string(kMetaSaved));
  return reply_ok("已保存").take();
}

json pack_dev_app(const AdminContext& context, const DevPackBody& body) {
  if (auto on = require_dev_mode(context.dev_mode); !on) return refuse(std::move(on.error()));
  host::AppHost& host = *context.host;
  auto folder = host::dev_app_dir(host, body.name);
  if (!folder) return refuse(std::move(folder.error()));
  auto packed =
      vkp::pack_app_package(*folder, context.apps_dir, host.trust_dir(), context.store->clock());
  if (!packed) return refuse(std::move(packed.error()));

  const std::string vkp_path = packed->vkp_path.string();
  std::string detail = fmt::format("已打包 {}（{} 个文件，key {}）；重启后按分发态验签加载",
                                   vkp_path, packed->file_count, packed->key_id);
  if (body.remove_dev.value_or(false)) {
    // One change of the app set: no load of the app comes between the unload and the deletion.
    const auto changing = host.lock_app_changes();
    (void)host::unload_app(host, body.name);
    (void)host.remove_app_entry(body.name);
    if (auto deleted = delete_dev_folder(*folder); deleted) {
      detail += "；dev 目录已删除";
    } else {
      detail += fmt::format("；dev 目录删除失败（常驻应用的动态库仍占用时可重启后手动删除）: {}",
                            deleted.error());
    }
  }
  host::record_audit(*context.audit, "console", "app.dev.pack", body.name, detail);
  return reply_ok_owned(std::move(detail))
      .with("vkp", vkp_path)
      .with("vkp_path", vkp_path)
      .with("name", packed->name)
      .with("version", packed->version)
      .value();
}

json remove_dev_app(const AdminContext& context, const DevPackBody& body) {
  if (auto on = require_dev_mode(context.dev_mode); !on) return refuse(std::move(on.error()));
  host::AppHost& host = *context.host;
  auto folder = host::dev_app_dir(host, body.name);
  if (!folder) return refuse(std::move(folder.error()));

  const auto move_failed = [](std::string_view why) {
    return refuse(fmt::format("dev 目录移动失败（常驻动态库占用时可重启后手动删除）: {}", why));
  };
  const std::int64_t now_ms = context.store->clock().now_ms();
  const fs::path trash = context.apps_dir / kTrashFolder;
  const fs::path target = trash / fmt::format("{}-{}", body.name, now_ms > 0 ? now_ms / 1000 : 0);
  // A removal within the same second as the last one of this name: refused before the app is
  // touched (the rename below refuses it as well, should one appear meanwhile).
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    return move_failed(core::errno_text("rename " + target.string(), EEXIST));
  }

  // One change of the app set, from the unload to the settings: no load of the app comes
  // between. The entry stays registered (stopped) until the folder and the settings are gone.
  const auto changing = host.lock_app_changes();
  const std::shared_ptr<host::AppEntry> entry = host.find_app(body.name);
  const std::optional<host::AppStatus> status_before =
      entry ? std::optional(entry->status()) : std::nullopt;
  (void)host::unload_app(host, body.name);
  const bool made_trash = fs::create_directories(trash, ec);  // a failure shows in the rename
  const auto refuse_move = [&](std::string_view why) {
    (void)host.remove_app_entry(body.name);
    return move_failed(why);
  };
  if (os::library_mapped_from(*folder)) return refuse_move(library_held(*folder));
  if (auto moved = os::rename_without_replacing(*folder, target); !moved) {
    return refuse_move(moved.error());
  }
  if (auto deleted = delete_app_settings(*context.store, body.name); !deleted) {
    // The settings are all still there: the folder goes back, and the app with it.
    if (auto back = os::rename_without_replacing(target, *folder); !back) {
      log::error(kTarget, fmt::format("开发中应用目录未能移回: {}", back.error()),
                 {{"app", body.name}});
    } else if (status_before && (status_before->kind == host::AppStatus::Kind::kRunning ||
                                 status_before->kind == host::AppStatus::Kind::kStarting)) {
      if (auto loaded = host::load_app(host, *folder); !loaded) {
        log::warn(kTarget, fmt::format("开发中应用未能重新加载: {}", loaded.error()),
                  {{"app", body.name}});
      }
    } else if (status_before) {
      host::set_app_status(entry->status_cell(), *status_before);
    }
    if (made_trash) fs::remove(trash, ec);  // only when empty
    return refuse("保存失败: " + deleted.error().to_string());
  }
  // The binding in effect goes with its setting: an app made again under this name serves
  // every bot, as it would after a restart.
  host.bindings().erase(body.name);
  (void)host.remove_app_entry(body.name);

  const std::string detail = fmt::format("dev 目录已移入回收区（{}）", target.string());
  host::record_audit(*context.audit, "console", "app.dev.remove", body.name, detail);
  return reply_ok_owned(fmt::format("已移除开发中应用 {}：{}", body.name, detail)).take();
}

}  // namespace velkor::admin
