// The unguessable values the shells make: the web console's access token, the desktop bridge's
// key and the ids of settings-panel documents.
#pragma once

#include <openssl/rand.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"

namespace velkor::console {

// 32 random bytes as 64 lowercase hex digits; nullopt when no random bytes could be had.
inline std::optional<std::string> random_hex_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return core::hex_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velkor::console
