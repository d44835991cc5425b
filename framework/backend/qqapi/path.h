// Identifiers placed into request paths.
#pragma once

#include <string>
#include <string_view>

#include "qqapi/error.h"

namespace velkor::qqapi {

// Every byte of `text` outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

// `id` as one path segment, percent-encoded. An empty id, "." and ".." would name another
// resource than the one meant and are refused with error 1004 "路径标识非法: "<id>"".
ApiResult<std::string> path_segment(std::string_view id);

}  // namespace velkor::qqapi
