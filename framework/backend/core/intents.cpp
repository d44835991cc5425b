/*
 * Maps intent group names to bit positions through one fixed twelve-entry table.
 * parse_intents_checked ORs together the bits of the given names, and parse_intents turns any
 * failure into 0. intent_names walks the same table to turn a mask back into names.
 */
#include "core/intents.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace velkor::core {
namespace {

constexpr std::array<IntentGroup, 12> kGroups = {{
    {"guilds", 0},
    {"guild_members", 1},
    {"guild_messages", 9},
    {"guild_message_reactions", 10},
    {"direct_message", 12},
    {"group_member", 24},
    {"group_and_c2c", 25},
    {"interaction", 26},
    {"message_audit", 27},
    {"forums", 28},
    {"audio_action", 29},
    {"public_guild_messages", 30},
}};

// Linear search with an exact byte comparison, so "Guilds" is unknown.
std::optional<int> bit_of(std::string_view name) {
  for (const auto& g : kGroups) {
    if (g.name == name) return g.bit;
  }
  return std::nullopt;
}

}  // namespace

std::span<const IntentGroup> intent_table() { return kGroups; }

std::expected<std::uint64_t, std::string> parse_intents_checked(
    std::span<const std::string> names) {
  std::uint64_t mask = 0;
  for (const auto& name : names) {
    auto bit = bit_of(name);
    if (!bit) {
      // The error lists every table name in table order, joined by comma and space, after the
      // unknown name.
      std::string valid;
      for (const auto& g : kGroups) {
        if (!valid.empty()) valid += ", ";
        valid += g.name;
      }
      return std::unexpected(fmt::format("未知 intents 事件组 \"{}\"，合法值: {}", name, valid));
    }
    // A duplicate name is harmless, because ORing the same bit twice leaves the mask unchanged.
    mask |= std::uint64_t{1} << *bit;
  }
  return mask;
}

std::uint64_t parse_intents(std::span<const std::string> names) {
  return parse_intents_checked(names).value_or(0);
}

std::vector<std::string> intent_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& g : kGroups) {
    if (mask & (std::uint64_t{1} << g.bit)) names.emplace_back(g.name);
  }
  return names;
}

}  // namespace velkor::core
