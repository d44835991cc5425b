// Protected settings: credentials kept in framework_config in a sealed form, so the database
// file alone does not reveal them. Stored forms: sealed_value.h; the sealing key: key_slot.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace velkor::secretbox {

// The clear text of the protected setting `key`. None when the setting is absent, cannot be
// opened, or opens to the empty text. Values stored unsealed by earlier builds read unchanged.
std::optional<std::string> get_sealed_setting(store::Store& store, std::string_view key);

// Seals `value` with the per-user data protection and stores it under `key`; the empty value
// is stored as the empty text. A secret is never written in the clear: when sealing fails
// nothing is written and the error (also logged at ERROR) is returned. A failed write is
// logged at WARN and returned.
std::expected<void, std::string> put_sealed_setting(store::Store& store, std::string_view key,
                                                    std::string_view value);

// What put_sealed_setting stores under `key` for `value`, for a caller that writes it itself
// (in one transaction with other settings, say). A sealing failure is logged and returned as
// by put_sealed_setting.
std::expected<std::string, std::string> seal_setting_value(std::string_view key,
                                                           std::string_view value);

}  // namespace velkor::secretbox
