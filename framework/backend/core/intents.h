// Gateway event groups ("intents") and the 64-bit mask the gateway's identify carries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::core {

struct IntentGroup {
  std::string_view name;
  int bit;
};

// The twelve known groups, in their fixed order.
std::span<const IntentGroup> intent_table();

// OR of the bits of all names (names compared byte for byte). Any unknown name makes the whole
// result 0; the empty list gives 0.
std::uint64_t parse_intents(std::span<const std::string> names);

// As parse_intents, but an unknown name is an error naming it and the valid names.
std::expected<std::uint64_t, std::string> parse_intents_checked(std::span<const std::string> names);

// Names of the groups whose bits are set, in table order; other bits are ignored.
std::vector<std::string> intent_names(std::uint64_t mask);

}  // namespace velkor::core
