// The reader of a console command's argument object as the web shell hands it a request body.
// What it accepts must be the object the text writes; what it refuses as not an object must not
// be one; an object nested within the cap is refused only for its memory bound.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console/src/shell/command_arguments.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/json_depth.h"

using nlohmann::json;

namespace {

velkor::fuzz::Reach accepted("arguments accepted");

}  // namespace

// A command body is at most the web shell's 8 MiB.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, 8u << 20);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = velkor::fuzz;
  const std::string_view text = fuzz::as_text(data, size);
  const auto read = velkor::console::read_command_arguments(text);
  const json plain = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool object = !plain.is_discarded() && plain.is_object();
  if (read) {
    accepted();
    if (!object || *read != plain) fuzz::fail("accepted arguments that are not the text's object");
    return 0;
  }
  const std::string& why = read.error();
  if (why == "命令参数必须是 JSON 对象") {
    if (object) fuzz::fail("an object refused as not one");
  } else if (why == "命令参数嵌套超过 128 层") {
    if (object && fuzz::json_depth(plain) <= velkor::console::kMaxCommandArgumentsDepth)
      fuzz::fail("an object within the nesting cap refused as too deep");
  } else if (why != "命令参数过于庞大") {
    fuzz::fail("an error text of no known form");
  }
  return 0;
}
