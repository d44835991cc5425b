// The reader of a native command's JSON argument object as a page sends it. Bounded before
// anything is built: nesting deeper than kMaxCommandArgumentsDepth, or values that would take
// more than about twice the text's own size in memory (a JSON value costs several times the
// bytes that write it: `["",""]` takes some 27 times its size), are refused.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "admin/json_body.h"

namespace velkor::console {

// The same cap as the in-process API's body reader.
inline constexpr std::size_t kMaxCommandArgumentsDepth = admin::kMaxBodyDepth;

// The object `text` writes. Errors: "命令参数必须是 JSON 对象" (not JSON, or not an object),
// "命令参数嵌套超过 128 层", "命令参数过于庞大" (the memory bound).
std::expected<nlohmann::json, std::string> read_command_arguments(std::string_view text);

}  // namespace velkor::console
