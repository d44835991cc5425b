// The reader of the cloud platform's replies, as every exchange reads them. The input is a
// reply: a first line with the status, header lines "name: value" up to an empty line, then
// the body. It is read with the payload key of the envelope harness and without a key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/reply.h"
#include "core/json/json_write.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

using namespace velkor;

fuzz::Reach read_plain("a reply read");
fuzz::Reach read_sealed("a sealed reply opened and read");

struct Reply {
  std::uint16_t status = 0;
  std::vector<qqapi::HttpHeader> headers;
  std::string body;
};

Reply split(std::string_view input) {
  Reply reply;
  auto line = [&input] {
    const auto end = input.find('\n');
    const auto text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return text;
  };
  for (const char c : line()) {
    if (c < '0' || c > '9') break;
    reply.status = static_cast<std::uint16_t>(reply.status * 10 + (c - '0'));
  }
  while (!input.empty()) {
    const auto header = line();
    if (header.empty()) break;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = header.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    reply.headers.push_back({std::string(header.substr(0, colon)), std::string(value)});
  }
  reply.body = std::string(input);
  return reply;
}

}  // namespace

// A body at the reply cap, after a status line and headers.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, (64u << 10) + velkor::cloud::kMaxReplyBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::cloud;
  static const std::optional<std::string> key = derive_payload_key("fuzz-sign-key", "vk1");
  const Reply reply = split(fuzz::as_text(data, size));
  const bool sealed = reply_is_encrypted(reply.headers);

  const auto with_key = read_platform_reply(reply.status, reply.headers, reply.body, key, "X");
  const auto without =
      read_platform_reply(reply.status, reply.headers, reply.body, std::nullopt, "TOKEN_INVALID");
  const bool success = reply.status >= 200 && reply.status <= 299;
  if (with_key.has_value() && !success) fuzz::fail("a failed status read as a success");
  if (sealed) {
    if (without || without.error().code != kEncDecrypt) {
      fuzz::fail("a sealed reply read without a key");
    }
  } else if (with_key.has_value() != without.has_value() || (with_key && *with_key != *without)) {
    fuzz::fail("a plain reply read differently with a key");
  }
  if (with_key) {
    (sealed ? read_sealed : read_plain)();
    (void)core::json_text(*with_key);  // as the callers log and store it
  }
  if (!with_key && with_key.error().code != kEncDecrypt && !success) {
    // The error names the platform's code, the one given for 401, or HTTP_ERROR.
    const auto body = parse_reply_json(reply.body);
    const auto expected = reply_error(reply.status, body, "X");
    if (!sealed && with_key.error() != expected) fuzz::fail("the error differs from reply_error");
  }
  return 0;
}
