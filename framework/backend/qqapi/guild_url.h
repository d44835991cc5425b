// Request paths and query strings of the guild and group operations.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qqapi/error.h"

namespace velkor::qqapi {

// `value` as one URL query component: every byte outside the RFC 3986 unreserved set
// (A-Z a-z 0-9 - . _ ~) is percent-encoded, so "&", "=", "+" and "#" cannot split the query.
std::string query_component(std::string_view value);

// "?k1=v1&k2=v2" over the pairs whose value is not empty, in list order, each value encoded by
// query_component (keys are written as given); empty when no value is left.
std::string build_query_string(std::span<const std::pair<std::string_view, std::string>> pairs);

// `pattern` with each "{}" replaced, in order, by the next id encoded by path_segment. An empty
// id, "." or ".." is refused with path_segment's error 1004. `ids` holds exactly as many ids as
// the pattern has placeholders.
ApiResult<std::string> fill_path(std::string_view pattern, std::span<const std::string_view> ids);

}  // namespace velkor::qqapi
