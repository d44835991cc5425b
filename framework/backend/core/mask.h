// Masking of secrets for display and logs.
#pragma once

#include <string>
#include <string_view>

#include "core/log.h"

namespace velkor::core {

// "****" for texts shorter than 7 bytes; otherwise the first 3 bytes, "***" and the last 3 bytes.
// A cut that would split a UTF-8 character moves so that less is shown, never more.
std::string mask_secret(std::string_view text);

// The field "bot" of a log record: the bot's AppID masked (mask_secret), as every record shows it.
log::Field bot_field(std::string_view app_id);

}  // namespace velkor::core
