// The pieces of framework start-up that touch the disk before the services are built: the
// folders, the store with its sealing key file, the console's port, developer mode, and the
// retention policy of the storage maintenance.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/src/app/folders.h"
#include "store/message_log.h"
#include "store/store.h"

namespace velkor::console {

// Retention of the message log: 30 days, 100000 rows in all, 20000 rows per app.
inline constexpr store::RetentionPolicy kRetentionPolicy{30, 100000, 20000};

inline constexpr std::string_view kDevModeSetting = "fw.dev_mode";

// Creates, in this order, the data folder, the database folder (and records secretbox.key in it
// as the sealing key file), the apps folder and the logs folder, each with mode 0700. Errors:
// "创建数据目录失败: {}", "创建数据库目录失败: {}", "创建应用目录失败: {}", "创建日志目录失败: {}"
// with the system's text.
std::expected<void, std::string> create_framework_folders(const Folders& folders);

// Opens velkor.db in the database folder and logs INFO "内嵌存储已打开" (db). The error is
// "存储打开失败: {}" with the store's text.
std::expected<std::shared_ptr<store::Store>, std::string> open_framework_store(
    const Folders& folders);

// The console web shell's port: `variable` (the value of VELKOR_WEB_PORT) when set, and the store
// is not opened then; else the setting ui.web_port of a database that already exists (a fresh
// folder has none, and start-up creates it); else the default (resolve_web_port). Meant for
// after the folders' cleaning (clean_program_folders), as everything that opens the store.
std::expected<std::uint16_t, std::string> console_web_port(
    const Folders& folders, const std::optional<std::string>& variable);

// Developer mode from the value of fw.dev_mode: on for exactly "1", or "true" in any ASCII case;
// off for anything else and for no value.
bool dev_mode_enabled(const std::optional<std::string>& value);

}  // namespace velkor::console
