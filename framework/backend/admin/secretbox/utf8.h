// Text checks shared by key parsing and value opening.
#pragma once

#include <string_view>

namespace velkor::admin::secretbox {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_white_space(std::string_view text);

}  // namespace velkor::admin::secretbox
