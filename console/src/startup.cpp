/*
 * Opens the framework's store in order: record the sealing key path, create the db folder, then
 * open the database, turning each failure into start-up's error text.
 */
#include "console/src/startup.h"

#include <fmt/format.h>

#include "admin/secretbox/key_slot.h"
#include "core/log.h"

namespace velkor::console {

std::expected<std::shared_ptr<store::Store>, std::string> open_framework_store(
    const Folders& folders) {
  // Recorded first, so it stays set even when a later step fails.
  admin::secretbox::set_sealing_key_path(folders.sealing_key_file());
  if (auto made = create_folder(folders.db); !made) return std::unexpected(made.error());
  const auto db_file = folders.database_file();
  auto opened = store::open_store(db_file);
  if (!opened) return std::unexpected(fmt::format("存储打开失败: {}", opened.error().to_string()));
  log::info("velkor_console_lib", "内嵌存储已打开", {{"db", db_file.string()}});
  return std::move(*opened);
}

}  // namespace velkor::console
