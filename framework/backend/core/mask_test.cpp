#include "core/mask.h"

#include <gtest/gtest.h>

namespace velkor::core {
namespace {

TEST(MaskSecret, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "****"},
      {"abcdef", "****"},
      {"abcdefg", "abc***efg"},
      {"102005667788", "102***788"},
      // Cuts inside multi-byte characters move so that no more than three bytes show.
      {"ab\xE4\xBD\xA0xyz\xE5\xA5\xBD", "ab***\xE5\xA5\xBD"},
      {"ab\xE4\xBD\xA0xyz\xE5\xA5\xBD"
       "1",
       "ab***1"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97", "\xE4\xBD\xA0***\xE5\x90\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in), c.want) << c.in;
}

// A bot's AppID in a log record: the field "bot", a text masked as mask_secret does.
TEST(BotField, IsTheMaskedAppIdAsText) {
  for (const std::string app_id : {"102005667788", "B"}) {
    const log::Field field = bot_field(app_id);
    EXPECT_EQ(field.name, "bot");
    EXPECT_EQ(field.value.kind(), log::Value::Kind::kText) << app_id;
    EXPECT_EQ(field.value.to_string(), mask_secret(app_id)) << app_id;
  }
}

}  // namespace
}  // namespace velkor::core
