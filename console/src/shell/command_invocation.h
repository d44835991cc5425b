// One invocation of a native command by a page: its name, its JSON argument object and the
// answer, which the command's body calls exactly once, from any thread, with the result value or
// the error text the page sees.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velkor::console {

// What a native command ends with: its result value, or the error text the page shows.
using CommandResult = std::expected<nlohmann::json, std::string>;

struct CommandInvocation {
  std::string name;
  nlohmann::json args;  // an object; {} when the page passed none
  std::function<void(std::expected<nlohmann::json, std::string>)> answer;
};

}  // namespace velkor::console
