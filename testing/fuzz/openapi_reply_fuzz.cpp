// The readers of the QQ platform's replies: an OpenAPI reply body as the client keeps it, the
// error it stands for, and the access-token reply. The body read with the depth bound must be
// the document itself when it is JSON nested no deeper than the bound, and its text otherwise.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "qqapi/client.h"
#include "qqapi/platform_error.h"
#include "qqapi/reply.h"
#include "qqapi/token.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/json_depth.h"

namespace {

using namespace velkor;
using nlohmann::json;

fuzz::Reach read_document("a reply read as its JSON document");
fuzz::Reach read_token("an access token read");

}  // namespace

// A reply body is read up to the client's cap.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, velkor::qqapi::kMaxReplyBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const json body = qqapi::reply_json(bytes);

  const std::string text = core::utf8_lossy(bytes);
  const json plain = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (bytes.empty()) {
    if (!body.is_null()) fuzz::fail("an empty reply is not null");
  } else if (plain.is_discarded() || fuzz::json_depth(plain) > qqapi::kMaxReplyDepth) {
    if (body != text) fuzz::fail("a reply that is not JSON within the bound is not its text");
  } else if (body != plain) {
    fuzz::fail("a JSON reply within the bound reads as another document");
  } else {
    read_document();
  }

  const auto error = qqapi::platform_api_error(500, body);
  if (!core::is_valid_utf8(error.message) || !core::is_valid_utf8(error.trace_id))
    fuzz::fail("an error text that is not UTF-8");
  (void)qqapi::reply_int(qqapi::reply_at(body, "/code"));
  (void)qqapi::reply_text(qqapi::reply_at(body, "/data/id"));

  const auto token = qqapi::parse_token_resp(text);
  if (token) read_token();
  if (token && (!body.is_object() || body.at("access_token") != token->access_token ||
                body.at("expires_in") != token->expires_in)) {
    fuzz::fail("a token read that the reply does not hold");
  }
  return 0;
}
