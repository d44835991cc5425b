/*
 * Tests the two key parsers through tables of inputs and the key each should give, or none.
 * parse_key_text takes exactly 64 hex digits or canonical Base64 of 32 bytes, untrimmed, and
 * prefers hex when both readings fit. parse_key_file also accepts that text with white space
 * around it, and otherwise takes a file of exactly 32 bytes as the raw key.
 */
#include "secretbox/key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/base64.h"
#include "core/hex.h"
#include "testing/secretbox_test_support.h"

namespace velkor::secretbox {
namespace {

using test::key_bytes;

// 0x00, 0x01, ..., 0x1f
SealingKey counting_key() {
  // A 32-byte key whose bytes count up from 0, so a parse that shifts, drops or reorders bytes
  // cannot still match.
  SealingKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(ParseKeyText, AcceptsHexOrBase64OfExactly32Bytes) {
  const SealingKey want = counting_key();
  const std::string hex = core::hex_encode(key_bytes(want));
  const std::string b64 = core::base64_encode(key_bytes(want));
  std::string mixed = hex;
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(mixed[i]));

  // A case with no wanted key must be rejected.
  struct Case {
    std::string text;
    std::optional<SealingKey> want;
  } cases[] = {
      {hex, want},
      {mixed, want},
      {b64, want},
      // 64 hex digits are also Base64 of 48 bytes: hex must win.
      {std::string(64, 'a'), test::filled_key(0xaa)},
      {hex.substr(1), std::nullopt},            // 63 digits
      {hex + "0", std::nullopt},                // 65 digits
      {hex.substr(0, 63) + "g", std::nullopt},  // not hex, not Base64 of 32
      {" " + hex, std::nullopt},                // no trimming here
      {core::base64_encode(std::string(31, 'k')), std::nullopt},
      {core::base64_encode(std::string(33, 'k')), std::nullopt},
      {b64.substr(0, 42) + "B=", std::nullopt},  // non-canonical padding bits
      {"", std::nullopt},
  };
  // The input text is streamed on failure, so the failing case can be seen.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_key_text(c.text), c.want) << c.text;
  }
}

TEST(ParseKeyFile, AcceptsTrimmedTextOrExactly32RawBytes) {
  const SealingKey want = counting_key();
  const std::string hex = core::hex_encode(key_bytes(want));
  const std::string b64 = core::base64_encode(key_bytes(want));
  std::string upper = hex;
  // Upper-cases every hex letter, checking that text read from a file is taken in either case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string raw = key_bytes(want);  // 0x00..0x1f is valid UTF-8 but no key text
  // The 0xff bytes are not UTF-8, so this file can only be read as a raw key.
  const std::string binary = key_bytes(test::filled_key(0xff));

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<SealingKey> want;
  } cases[] = {
      {"hex and line feed", hex + "\n", want},
      {"upper-case hex, CRLF, spaces", "  " + upper + " \r\n", want},
      {"Base64 and line feed", b64 + "\n", want},
      {"32 raw bytes that are UTF-8", raw, want},
      {"32 raw bytes, not UTF-8", binary, test::filled_key(0xff)},
      {"32 printable bytes", std::string(32, 'k'), test::filled_key('k')},
      {"32 raw bytes with white space at the edges", "\n" + std::string(30, 'k') + " ",
       [] {
         SealingKey k = test::filled_key('k');
         // The file is 32 bytes with white space at both ends; trimming would leave 30 bytes,
         // which is no key text, so the whole file is the key, white space included.
         k.front() = '\n';
         k.back() = ' ';
         return k;
       }()},
      {"31 raw bytes", std::string(31, '\xff'), std::nullopt},
      {"33 raw bytes", std::string(33, '\xff'), std::nullopt},
      {"63 hex digits", hex.substr(1) + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Each case carries a name, since raw bytes make a poor failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_key_file(c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velkor::secretbox
