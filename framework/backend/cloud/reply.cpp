/*
 * Reads a platform reply in a fixed order. read_platform_reply first checks the encryption header;
 * if it is set, it opens the envelope's payload with the key and the plaintext replaces the body.
 * It then parses the body with a depth-bounded JSON reader, and reply_error maps any status
 * outside 200-299 to a PlatformError. Parsing never throws: empty, invalid or overly deep text
 * reads as JSON null, whose members all look absent.
 */
#include "cloud/reply.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/crypto.h"
#include "core/ascii.h"

namespace velkor::cloud {

namespace {

// Whether `text` nests arrays and objects deeper than `limit`, counted outside strings. Only
// a bound: a text that passes may still fail to parse.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  // Only containers opened outside string literals count. An escaped quote does not end a string,
  // so in "a\"[" the bracket stays inside the string and is not counted.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as level limit+1 opens: with 128, a run of 128 '[' passes and the 129th
      // returns true.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth zero is ignored, so unbalanced text cannot wrap the unsigned counter.
      --depth;
    }
  }
  return false;
}

}  // namespace

bool reply_is_encrypted(const std::vector<qqapi::HttpHeader>& headers) {
  const auto value = qqapi::find_header(headers, "x-enc");
  // The value must be exactly 11 bytes, the length of "aes-256-gcm", so a padded value fails. The
  // loop then rejects control characters other than tab, and any non-ASCII byte, before the
  // case-blind comparison.
  if (!value || value->size() != 11) return false;
  for (const char c : *value) {
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return false;
  }
  return core::ascii_iequals(*value, "aes-256-gcm");
}

nlohmann::json parse_reply_json(std::string_view body) {
  // The depth scan runs first, so text nested too deeply never reaches the parser.
  if (body.empty() || nested_deeper_than(body, kMaxReplyDepth)) return nullptr;
  // With exceptions off, invalid text yields a discarded value, which is returned as null.
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

// Only string members count. For example, {"error":{"code":5}} with status 401 and
// unauthorized_code AUTH_EXPIRED gives code AUTH_EXPIRED and the message kHttpStatusText formatted
// with 401; with an empty unauthorized_code the code is HTTP_ERROR.
PlatformError reply_error(std::uint16_t status, const nlohmann::json& body,
                          std::string_view unauthorized_code) {
  PlatformError error;
  const nlohmann::json* err = nullptr;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_object()) err = &*it;
  }
  const nlohmann::json* code = nullptr;
  const nlohmann::json* message = nullptr;
  if (err != nullptr) {
    if (auto it = err->find("code"); it != err->end() && it->is_string()) code = &*it;
    if (auto it = err->find("message"); it != err->end() && it->is_string()) message = &*it;
  }
  if (code != nullptr) {
    error.code = code->get<std::string>();
  } else if (status == 401 && !unauthorized_code.empty()) {
    error.code = unauthorized_code;
  } else {
    error.code = kHttpError;
  }
  error.message = message != nullptr ? message->get<std::string>()
                                     : fmt::format(fmt::runtime(kHttpStatusText), status);
  return error;
}

std::string envelope_payload(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("payload");
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

PlatformResult read_platform_reply(std::uint16_t status,
                                   const std::vector<qqapi::HttpHeader>& headers,
                                   std::string body, const std::optional<std::string>& key,
                                   std::string_view unauthorized_code) {
  if (reply_is_encrypted(headers)) {
    if (!key) {
      return std::unexpected(PlatformError{std::string(kEncDecrypt), std::string(kMissingKeyText)});
    }
    // A body that is not JSON, or a payload that is missing or not a string, reaches
    // open_platform_payload as the empty text; a failed open maps to kDecryptFailedText.
    auto opened = open_platform_payload(*key, envelope_payload(parse_reply_json(body)));
    if (!opened) {
      return std::unexpected(
          PlatformError{std::string(kEncDecrypt), std::string(kDecryptFailedText)});
    }
    // The plaintext replaces the body, so encrypted and plain replies go through the same parsing
    // and status mapping.
    body = std::move(*opened);
  }
  auto value = parse_reply_json(body);
  // A 2xx reply succeeds even when its body reads as null, for example when it is empty.
  if (status >= 200 && status <= 299) return value;
  return std::unexpected(reply_error(status, value, unauthorized_code));
}

}  // namespace velkor::cloud
