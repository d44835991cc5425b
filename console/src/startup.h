// What start-up hands the foundation: the store in the `db` folder, the sealing key file beside
// it, and the retention policy of the storage maintenance.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "console/src/folders.h"
#include "store/message_log.h"
#include "store/store.h"

namespace velkor::console {

// Retention of the message log: 30 days, 100000 rows in all, 20000 rows per app.
inline constexpr store::RetentionPolicy kRetentionPolicy{30, 100000, 20000};

// Creates the `db` folder, records `secretbox.key` in it as the sealing key file and opens
// `velkor.db` there. The error is the text start-up reports ("存储打开失败: ..." for the store).
std::expected<std::shared_ptr<store::Store>, std::string> open_framework_store(
    const Folders& folders);

}  // namespace velkor::console
