// The reader of native commands' arguments: what it takes, what it refuses, and that what it
// refuses costs no more memory than a small multiple of the text.
#include "console/src/shell/command_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/memory_cap.h"

namespace velkor::console {
namespace {

using nlohmann::json;

constexpr std::size_t kLargestBody = 8 * 1024 * 1024;

// `text` repeated to `size` bytes between `open` and `close`.
std::string filled(std::string_view open, std::string_view item, std::string_view close,
                   std::size_t size = kLargestBody) {
  std::string text(open);
  while (text.size() + item.size() + close.size() <= size) text += item;
  if (text.back() == ',') text.pop_back();
  return text + std::string(close);
}

TEST(ReadCommandArguments, TakesAnObjectWithinTheNestingCapAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"an object", R"({"method":"GET","path":"/api/overview","body":null})", ""},
      {"128 levels", R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {"129 levels", R"({"a":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "命令参数嵌套超过 128 层"},
      {"8 MiB of [", std::string(kLargestBody, '['), "命令参数必须是 JSON 对象"},
      {"8 MiB of [ in an object", R"({"a":)" + std::string(kLargestBody, '['),
       "命令参数嵌套超过 128 层"},
      {"an array", "[1]", "命令参数必须是 JSON 对象"},
      {"a text", R"("x")", "命令参数必须是 JSON 对象"},
      {"not JSON", "{not json", "命令参数必须是 JSON 对象"},
      {"two values", "{} {}", "命令参数必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_command_arguments(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, json::parse(c.text));
    } else {
      ASSERT_FALSE(read) << read->dump().substr(0, 200);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Text of the largest size a command takes, built as it arrives: a long text in one member is
// what pages send (a request body inside fw_request) and is read; many small values would take
// dozens of times their size and are refused. Either way the reader stays within four times the
// text's size.
TEST(ReadCommandArguments, StaysWithinASmallMultipleOfTheTextAtTheLargestSize) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"one long text", R"({"body":")" + std::string(kLargestBody - 12, 'a') + R"("})", true},
      {"empty texts", filled(R"({"a":[)", R"("",)", "]}"), false},
      {"empty objects", filled(R"({"a":[)", "{},", "]}"), false},
      {"empty arrays", filled(R"({"a":[)", "[],", "]}"), false},
      {"numbers", filled(R"({"a":[)", "0,", "]}"), false},
      {"nested arrays of texts", filled(R"({"a":[)", R"([""],)", "]}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.text.size(), kLargestBody);
    const bool within = velkor::test::runs_within(4 * kLargestBody, [&] {
      const auto read = read_command_arguments(c.text);
      return read.has_value() == c.read;
    });
    EXPECT_TRUE(within) << (c.read ? "not read" : "not refused") << ", or beyond "
                        << 4 * kLargestBody << " bytes";
  }
}

}  // namespace
}  // namespace velkor::console
