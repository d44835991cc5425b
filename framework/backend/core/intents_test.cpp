/*
 * Table-driven checks of name-to-mask parsing, of the checked variant's error text, and of
 * mask-to-name listing with a round trip.
 */
#include "core/intents.h"

#include <gtest/gtest.h>

namespace velkor::core {
namespace {

using Names = std::vector<std::string>;

// Expected masks follow the table. group_and_c2c and interaction are bits 25 and 26, so 33554432 +
// 67108864 = 100663296. All twelve names give bits 0, 1, 9, 10 and 12 (0x1603) plus bits 24 to 30
// (0x7F000000).
TEST(ParseIntents, Table) {
  struct Case {
    Names names;
    std::uint64_t want;
  } cases[] = {
      {{}, 0},
      {{"group_and_c2c", "interaction"}, 100663296},
      {{"guilds", "Guilds"}, 0},  // case-sensitive: the second name is unknown
      {{"guilds", "guilds"}, 1},
      {{"public_guild_messages"}, 1073741824},
      {{"guild_messages", "nope", "guilds"}, 0},
      {{"guilds", "guild_members", "guild_messages", "guild_message_reactions", "direct_message",
        "group_member", "group_and_c2c", "interaction", "message_audit", "forums", "audio_action",
        "public_guild_messages"},
       0x7F001603},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_intents(c.names), c.want) << testing::PrintToString(c.names);
  }
}

TEST(ParseIntents, CheckedNamesTheUnknownGroup) {
  Names names = {"guilds", "bogus"};
  auto r = parse_intents_checked(names);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "未知 intents 事件组 \"bogus\"，合法值: guilds, guild_members, guild_messages, "
            "guild_message_reactions, direct_message, group_member, group_and_c2c, interaction, "
            "message_audit, forums, audio_action, public_guild_messages");
}

TEST(IntentNames, TableOrderAndUnknownBitsIgnored) {
  // Bit 63 has no table entry, so only guilds and guild_messages come back, in table order.
  EXPECT_EQ(intent_names((1ull << 0) | (1ull << 9) | (1ull << 63)),
            (Names{"guilds", "guild_messages"}));
  EXPECT_TRUE(intent_names(0).empty());
  // A mask with all 64 bits set yields exactly the twelve table names.
  EXPECT_EQ(intent_names(static_cast<std::uint64_t>(std::int64_t{-1})).size(), 12u);
  // names -> mask -> names lists the known names once, in table order.
  Names input = {"interaction", "guilds", "interaction", "forums"};
  // Parsing merges the repeated interaction into one bit, and listing follows table order rather
  // than input order.
  EXPECT_EQ(intent_names(parse_intents(input)), (Names{"guilds", "interaction", "forums"}));
}

}  // namespace
}  // namespace velkor::core
