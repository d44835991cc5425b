/*
 * Does the disk work of start-up, each step returning std::expected with a message that joins a
 * fixed label to the system or store error text, so the caller can stop at the first failure.
 * create_framework_folders records the sealing key path as soon as the database folder exists.
 * console_web_port reads a setting from the store only when no variable is given.
 */
#include "console/src/app/startup.h"

#include <fmt/format.h>

#include <system_error>

#include "console/src/shell/web/web_shell.h"
#include "core/fs.h"
#include "core/log.h"
#include "secretbox/key_slot.h"
#include "store/settings.h"

namespace velkor::console {
namespace {

// Turns a non-zero error_code into "failure: ec.message()", and an empty one into success.
std::expected<void, std::string> create(const std::filesystem::path& folder,
                                        std::string_view failure) {
  const std::error_code ec = core::create_private_folders(folder);
  if (ec) return std::unexpected(fmt::format("{}: {}", failure, ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> create_framework_folders(const Folders& folders) {
  if (auto made = create(folders.data, "创建数据目录失败"); !made) return made;
  if (auto made = create(folders.db, "创建数据库目录失败"); !made) return made;
  // Runs only after the database folder was created, and before the apps and logs folders.
  secretbox::set_sealing_key_path(folders.sealing_key_file());
  if (auto made = create(folders.apps, "创建应用目录失败"); !made) return made;
  return create(folders.logs, "创建日志目录失败");
}

std::expected<std::shared_ptr<store::Store>, std::string> open_framework_store(
    const Folders& folders) {
  const auto db_file = folders.database_file();
  auto opened = store::open_store(db_file);
  if (!opened) return std::unexpected(fmt::format("存储打开失败: {}", opened.error().to_string()));
  log::info("velkor_console_lib", "内嵌存储已打开", {{"db", db_file.string()}});
  return std::move(*opened);
}

std::expected<std::uint16_t, std::string> console_web_port(
    const Folders& folders, const std::optional<std::string>& variable) {
  // A set variable wins outright, and the database is not touched.
  if (variable) return resolve_web_port(variable, std::nullopt);
  std::optional<std::string> setting;
  const auto database = folders.database_file();
  std::error_code ec;
  // Passing ec makes a failed check count as "missing" instead of throwing.
  if (std::filesystem::exists(database, ec)) {
    // A store that does not open leaves the setting unset: start-up reports it.
    if (auto store = store::open_store(database)) {
      setting = store::get_setting(**store, kWebPortSetting);
    }
  }
  return resolve_web_port(std::nullopt, setting);
}

bool dev_mode_enabled(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  // Any length other than four cannot spell "true". For example, "TRUE" lowers to "true" and
  // passes, while "yes" fails here.
  if (value->size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace velkor::console
