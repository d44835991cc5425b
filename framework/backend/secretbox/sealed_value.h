// The stored forms of a sealed setting value.
//
//   "dpapi:v1:<Base64>"  a blob of the per-user data protection (os/data_protection.h)
//   "aead:v1:<Base64>"   12-byte nonce, then AES-256-GCM ciphertext and 16-byte tag, no
//                        associated data, under the sealing key (key_slot.h); read only
//   "plain:v1:<text>"    clear text stored by earlier builds; read only
//   anything else        a value stored unsealed by earlier builds, taken as it is
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::secretbox {

inline constexpr std::string_view kProtectedPrefix = "dpapi:v1:";
inline constexpr std::string_view kAeadPrefix = "aead:v1:";
inline constexpr std::string_view kPlainPrefix = "plain:v1:";

// True when `raw` is in one of the sealed forms ("dpapi:v1:", "aead:v1:").
bool is_sealed_form(std::string_view raw);

// The clear text of a stored value. None when the value is empty, cannot be opened (bad
// Base64, wrong key, changed bytes, no sealing key, not UTF-8) or opens to the empty text.
std::optional<std::string> open_sealed_value(std::string_view raw);

// The stored form of `value`: the empty text for an empty value, else the "dpapi:v1:" form.
// Fails with the reason when data protection fails; never falls back to clear text.
std::expected<std::string, std::string> seal_value(std::string_view value);

}  // namespace velkor::secretbox
