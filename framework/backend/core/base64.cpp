/*
 * Encodes bytes as padded standard Base64 and decodes only canonical padded text, using one
 * compile-time table that maps each byte either to its alphabet index or to a marker for none.
 * Encoding packs three bytes into a 24-bit number and emits four 6-bit indices, then pads a one-
 * or two-byte tail. Decoding reverses this one four-symbol group at a time, treats the final
 * group's padding as zero bits, and rejects any group whose unused bits are set.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace velkor::core {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A marker outside 0 to 63, so it can never be taken for a symbol value.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::optional<int> base64_symbol_value(char c) {
  const std::uint8_t value = kDecode[static_cast<unsigned char>(c)];
  if (value == kInvalid) return std::nullopt;
  return value;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  // Whole groups straight into the buffer (appending one character at a time is several times
  // slower, and icons of up to 512 KiB are encoded on every overview).
  out.resize(bytes.size() / 3 * 4);
  char* to = out.data();
  for (; i + 3 <= bytes.size(); i += 3) {
    // n holds the three bytes as 24 bits, the first byte highest; each 6-bit slice from the top
    // picks one character.
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *to++ = kAlphabet[n >> 18 & 63];
    *to++ = kAlphabet[n >> 12 & 63];
    *to++ = kAlphabet[n >> 6 & 63];
    *to++ = kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One leftover byte fills 8 of the 12 bits of two symbols, and "==" follows; 0xFF gives
    // indices 63 and 48, so "/w==".
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Padding is read only from the last two characters; an "=" anywhere else fails the table lookup
  // below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t v = 0;
      // Padded positions add zero bits, so n is always 24 bits wide.
      if (k < symbols) {
        v = kDecode[static_cast<unsigned char>(text[i + k])];
        if (v == kInvalid) return std::nullopt;  // also rejects a misplaced "="
      }
      n = n << 6 | v;
    }
    out += static_cast<char>(n >> 16 & 0xFF);
    // Two symbols carry 12 bits, 8 for one byte and 4 that must be zero; this only happens in the
    // last group, so the break ends the loop.
    if (symbols == 2) {
      if ((n & 0xFFFF) != 0) return std::nullopt;  // unused low bits must be zero
      break;
    }
    out += static_cast<char>(n >> 8 & 0xFF);
    // Three symbols carry 18 bits, 16 for two bytes and 2 that must be zero.
    if (symbols == 3) {
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace velkor::core
