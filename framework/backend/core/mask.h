// Masking of secrets for display and logs.
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

// "****" for texts shorter than 7 bytes; otherwise the first 3 bytes, "***" and the last 3 bytes.
// A cut that would split a UTF-8 character moves so that less is shown, never more.
std::string mask_secret(std::string_view text);

}  // namespace velkor::core
