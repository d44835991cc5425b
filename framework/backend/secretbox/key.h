// The 32-byte sealing key and the texts it is written in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::secretbox {

using SealingKey = std::array<std::uint8_t, 32>;

// Exactly 64 hexadecimal digits (either case) decode as hex; any other text is decoded as
// strict Base64 and accepted when it yields exactly 32 bytes. No trimming.
std::optional<SealingKey> parse_key_text(std::string_view text);

// The contents of a key file: when valid UTF-8, trimmed of surrounding white space and passed
// to parse_key_text; failing that (or when not UTF-8), exactly 32 bytes are the key itself.
std::optional<SealingKey> parse_key_file(std::string_view bytes);

}  // namespace velkor::secretbox
