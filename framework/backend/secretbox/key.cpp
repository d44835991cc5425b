/*
 * Turns key text or key-file bytes into a 32-byte SealingKey. Text of exactly 64 hex digits is
 * decoded as hex and anything else as Base64; either way from_bytes accepts only exactly 32
 * decoded bytes. A file is first read as trimmed text when it is UTF-8, and otherwise taken as the
 * raw key bytes.
 */
#include "secretbox/key.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/hex.h"
#include "core/utf8.h"

namespace velkor::secretbox {
namespace {

// Any length other than 32 gives none; bytes are never padded or cut.
std::optional<SealingKey> from_bytes(std::string_view bytes) {
  SealingKey key{};
  if (bytes.size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<SealingKey> parse_key_text(std::string_view text) {
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit)) {
    auto bytes = core::hex_decode(text);
    return bytes ? from_bytes(*bytes) : std::nullopt;
  }
  auto bytes = core::base64_decode(text);
  return bytes ? from_bytes(*bytes) : std::nullopt;
}

std::optional<SealingKey> parse_key_file(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) {
    if (auto key = parse_key_text(core::trim_ascii_space(bytes))) return key;
  }
  return from_bytes(bytes);
}

}  // namespace velkor::secretbox
