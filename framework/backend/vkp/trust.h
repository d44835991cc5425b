// The trust store (trust/keys.json: the public keys whose package signatures are accepted) and
// the developer signing key (trust/dev_key.json). Both files are written atomically; the
// developer key file is readable by its owner only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "vkp/ed25519.h"
#include "vkp/format.h"

namespace velkor::store {
class Store;
}

namespace velkor::vkp {

inline constexpr std::string_view kTrustFileName = "keys.json";
inline constexpr std::string_view kDevKeyFileName = "dev_key.json";
inline constexpr std::string_view kDevKeyTrustName = "dev-key";
inline constexpr std::string_view kPlatformTrustSettingPrefix = "platform.trust.";
inline constexpr std::string_view kPlatformPubkeyEnv = "VELKOR_PLATFORM_PUBKEY";

struct TrustedKey {
  std::string key_id;
  std::string pubkey;  // Base64 of the 32-byte public key
  std::string name;
  std::int64_t added_at = 0;  // Unix seconds
  bool operator==(const TrustedKey&) const = default;
};

struct TrustStore {
  std::vector<TrustedKey> keys;               // file order; new keys are appended
  std::optional<std::filesystem::path> path;  // the keys.json it came from; none: cannot be saved
};

// Loads <trust_dir>/keys.json; a missing file gives an empty store that remembers the path. The
// file is read through a descriptor checked to be the program's own (os::read_own_file): a link
// at its name is not followed, and a file of another account, a hard-linked file or anything
// but a regular file is not read: each is an Io error naming the file and the reason.
// Errors: Io (read), Format "trust/keys.json 解析失败: {}", or the first entry whose pubkey does
// not decode (decode_ed25519_pubkey).
PackageResult<TrustStore> load_trust_store(const std::filesystem::path& trust_dir);

// Writes the store to its path (creating the folder), replacing the file atomically.
PackageResult<void> save_trust_store(const TrustStore& store);

// Adds `pubkey` (32 raw bytes) under `name` stamped with the clock's Unix seconds; an entry
// with the same key id is replaced in place. Returns the key id. Memory only.
std::string trust_store_add_key(TrustStore& store, std::string_view pubkey, std::string_view name,
                                const core::Clock& clock = core::Clock::system());

bool trust_store_contains(const TrustStore& store, std::string_view key_id);

// The 32-byte public key of the first entry with this key id; none when absent or when that
// entry's key does not decode.
std::optional<std::string> find_trusted_key(const TrustStore& store, std::string_view key_id);

// The 32 raw bytes of a Base64 public key (trimmed, canonical Base64, a valid curve point).
// Format errors: "公钥 base64 解码失败: {}", "公钥长度非 32 字节", "公钥无效: {}".
PackageResult<std::string> decode_ed25519_pubkey(std::string_view text);

// The developer signing key of <trust_dir>/dev_key.json, created on first use (and put into the
// trust store as "dev-key"), repaired when its key id does not match its seed, and added to the
// trust store when missing there. A link at its name is not followed but replaced by a new key
// file, as anything else that is not a regular file; a file of another account or with a second
// name is not read (checked on the descriptor read, os::read_own_file).
// Error texts for display.
std::expected<SigningKey, std::string> ensure_dev_key(
    const std::filesystem::path& trust_dir, const core::Clock& clock = core::Clock::system());

struct PlatformKey {
  std::string_view pubkey;  // Base64
  std::string_view name;
};

// The two platform signing keys built into the program, in seeding order.
std::array<PlatformKey, 2> builtin_platform_keys();

// Puts the platform keys into the trust store: the built-in keys, every "platform.trust."
// setting ({"pubkey": ..., "name": ...}) and `env_pubkey` (the value of VELKOR_PLATFORM_PUBKEY,
// none when unset). Nothing is saved if any key is malformed. Only logs (target velkor_admin).
void seed_trust_store(const std::filesystem::path& trust_dir, store::Store& settings,
                      const std::optional<std::string>& env_pubkey,
                      const core::Clock& clock = core::Clock::system());

// The same, reading VELKOR_PLATFORM_PUBKEY from the process environment.
void seed_trust_store(const std::filesystem::path& trust_dir, store::Store& settings);

}  // namespace velkor::vkp
