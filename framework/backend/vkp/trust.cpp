/*
 * Keeps the trusted signing public keys in a JSON key list under the trust folder, and the
 * developer's own Ed25519 key in a separate key file there. Both files are read with
 * os::read_own_file under a size cap and parsed strictly, with JSON-pointer positions in errors.
 * They are written whole through os::replace_file with mode 0600. ensure_dev_key creates or loads
 * the developer key, rewrites its file when the stored key_id disagrees with the seed, and then
 * makes sure the key is in the trust store. seed_trust_store merges built-in platform keys, keys
 * from settings and one from the environment into the store, logging failures instead of returning
 * them.
 */
#include "vkp/trust.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/fs.h"
#include "core/json/json_read.h"
#include "core/log.h"
#include "core/utf8.h"
#include "manifest/manifest_json.h"
#include "os/file_replace.h"
#include "os/own_entry.h"
#include "store/settings.h"
#include "vkp/hash.h"

#ifndef VELKOR_PLATFORM_PUBKEY_MAIN
#error "VELKOR_PLATFORM_PUBKEY_MAIN must name the main platform signing key"
#endif
#ifndef VELKOR_PLATFORM_PUBKEY_ROTATION
#error "VELKOR_PLATFORM_PUBKEY_ROTATION must name the rotation platform signing key"
#endif

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "velkor_admin";

// 0 when the clock reads before 1970.
std::int64_t unix_seconds(const core::Clock& clock) {
  // Clamps before dividing, so -90000 ms gives 0 rather than -90, and 1700000123456 ms gives
  // 1700000123.
  return std::max<std::int64_t>(clock.now_ms(), 0) / 1000;
}

// A trust store holds about 200 bytes per signer and a developer key file less: far below this
// cap, which only bounds what a file planted in their place can cost.
constexpr std::size_t kMaxKeysFileBytes = 16 << 20;

// The whole file, when the descriptor it was read through is the program's own
// (os::read_own_file: a regular file of one of the program's accounts with one name, not
// reached through a link; a FIFO or a device in its place would hold start-up up, a link,
// another account's file or a hard link would let someone else choose the signers); ENOENT is
// reported through `missing` instead of as an error.
std::expected<std::string, std::string> read_file(const fs::path& path, bool* missing = nullptr) {
  auto text = os::read_own_file(path, kMaxKeysFileBytes);
  if (text) return std::move(*text);
  // Only callers that pass `missing` treat an absent file as empty; for the rest, ENOENT is an
  // error like any other.
  if (missing != nullptr && text.error().code == std::errc::no_such_file_or_directory) {
    *missing = true;
    return std::string();
  }
  return std::unexpected(std::move(text.error().text));
}

// A string that holds a secret, wiped when it goes.
struct SecretText {
  std::string value;
  // Wipes the characters in place before the string's storage is released.
  ~SecretText() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Typed members of a strictly parsed object, with positions in the errors.
struct Members {
  const manifest::StrictJson& doc;
  const json& object;
  // The JSON pointer of the object, "" for the root or, for example, "/keys/3" for a list item. A
  // missing member is reported at the end of the object, and a wrongly typed one at the end of the
  // member.
  std::string base;

  std::unexpected<std::string> type_error(const json& v, std::string_view expected,
                                          const char* key) const {
    return std::unexpected(
        manifest::at_position("invalid type: " + std::string(core::json_kind_word(v)) +
                                  ", expected " + std::string(expected),
                              doc.end_of(base + "/" + key)));
  }
  std::unexpected<std::string> missing(const char* key) const {
    return std::unexpected(
        manifest::at_position("missing field `" + std::string(key) + "`", doc.end_of(base)));
  }

  // The fallback applies only when the member is absent. A member that is present with another
  // type, null included, is still a type error.
  std::expected<std::string, std::string> string(const char* key,
                                                 std::optional<std::string> fallback = {}) const {
    auto it = object.find(key);
    if (it == object.end()) {
      if (fallback) return *fallback;
      return missing(key);
    }
    if (!it->is_string()) return type_error(*it, "a string", key);
    return it->get<std::string>();
  }

  std::expected<std::int64_t, std::string> i64(const char* key,
                                               std::optional<std::int64_t> fallback = {}) const {
    auto it = object.find(key);
    if (it == object.end()) {
      if (fallback) return *fallback;
      return missing(key);
    }
    // Anything json_int64 does not accept as a 64-bit integer is reported as a type error.
    auto value = core::json_int64(*it);
    if (!value) return type_error(*it, "i64", key);
    return *value;
  }
};

// Parses the key list. The root must be an object, and each listed item needs string key_id,
// pubkey and name and an integer added_at. Other members are never looked at.
std::expected<std::vector<TrustedKey>, std::string> parse_keys_file(std::string_view text) {
  auto doc = manifest::parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  const json& root = doc->value;
  if (!root.is_object()) {
    return std::unexpected(manifest::at_position(
        "invalid type: " + std::string(core::json_kind_word(root)) + ", expected a key list",
        doc->end_of("")));
  }
  std::vector<TrustedKey> keys;
  auto list = root.find("keys");
  // A root without "keys" is an empty store, not an error.
  if (list == root.end()) return keys;
  const Members top{*doc, root, ""};
  if (!list->is_array()) return top.type_error(*list, "a sequence", "keys");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    const std::string pointer = "/keys/" + std::to_string(i);
    if (!item.is_object()) {
      return std::unexpected(manifest::at_position(
          "invalid type: " + std::string(core::json_kind_word(item)) + ", expected a key",
          doc->end_of(pointer)));
    }
    const Members m{*doc, item, pointer};
    TrustedKey key;
    auto key_id = m.string("key_id");
    if (!key_id) return std::unexpected(key_id.error());
    auto pubkey = m.string("pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto name = m.string("name");
    if (!name) return std::unexpected(name.error());
    auto added_at = m.i64("added_at");
    if (!added_at) return std::unexpected(added_at.error());
    keys.push_back({std::move(*key_id), std::move(*pubkey), std::move(*name), *added_at});
  }
  return keys;
}

struct DevKeyFile {
  std::string key_id;
  std::string algorithm;
  // Held in SecretText so the Base64 seed is wiped when the parsed file goes out of scope.
  SecretText seed;
  std::string pubkey;
  std::string name;
  std::int64_t created_at = 0;
};

std::expected<DevKeyFile, std::string> parse_dev_key_file(std::string_view text) {
  auto doc = manifest::parse_strict_json(text);
  // The text the parser read last can be the private seed; the message reaches the page.
  if (!doc) return std::unexpected(core::without_last_read(std::move(doc.error())));
  const json& root = doc->value;
  if (!root.is_object()) {
    return std::unexpected(manifest::at_position(
        "invalid type: " + std::string(core::json_kind_word(root)) + ", expected a key file",
        doc->end_of("")));
  }
  const Members m{*doc, root, ""};
  DevKeyFile file;
  auto key_id = m.string("key_id");
  if (!key_id) return std::unexpected(key_id.error());
  auto algorithm = m.string("algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  auto seed = m.string("seed");
  if (!seed) return std::unexpected(seed.error());
  auto pubkey = m.string("pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  // name and created_at are optional and default to "" and 0. The other four members are required.
  auto name = m.string("name", std::string());
  if (!name) return std::unexpected(name.error());
  auto created_at = m.i64("created_at", 0);
  if (!created_at) return std::unexpected(created_at.error());
  file.key_id = std::move(*key_id);
  file.algorithm = std::move(*algorithm);
  file.seed.value = std::move(*seed);
  // Wipes what the moved-from string may still hold, since a short string's characters can remain
  // in its own buffer after a move.
  OPENSSL_cleanse(seed->data(), seed->size());
  file.pubkey = std::move(*pubkey);
  file.name = std::move(*name);
  file.created_at = *created_at;
  return file;
}

// Writes dev_key.json (owner read-write only) atomically.
std::expected<void, std::string> write_dev_key_file(const fs::path& path, const SigningKey& key,
                                                    std::string_view name,
                                                    std::int64_t created_at) {
  // ordered_json keeps insertion order, so the file lists the members in the order written here.
  ordered_json record;
  record["key_id"] = key_id_for_pubkey(key.public_key());
  record["algorithm"] = kAlgorithm;
  record["seed"] = core::base64_encode(key.seed());
  record["pubkey"] = core::base64_encode(key.public_key());
  record["name"] = name;
  record["created_at"] = created_at;
  // The record holds its own Base64 copy of the seed, which must be wiped on both the error path
  // and the success path.
  auto wipe_seed = [&] {
    auto& seed = record["seed"].get_ref<std::string&>();
    OPENSSL_cleanse(seed.data(), seed.size());
  };
  SecretText text;
  try {
    // With the strict handler, dump throws on a name that is not valid UTF-8 instead of writing
    // it.
    text.value = record.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    wipe_seed();
    return std::unexpected(std::string(e.what()));
  }
  wipe_seed();
  return os::replace_file(path, text.value, 0600);
}

// Loads the store, adds the key as "dev-key" unless `only_if_missing` finds it, and saves.
std::expected<void, std::string> trust_dev_key(const fs::path& trust_dir, const SigningKey& key,
                                               bool only_if_missing, const core::Clock& clock) {
  auto store = load_trust_store(trust_dir);
  if (!store) return std::unexpected("信任库加载失败: " + store.error().display());
  // On the loading path (only_if_missing true) an already trusted key returns without saving, so
  // its added_at and the file stay untouched.
  if (only_if_missing && trust_store_contains(*store, key_id_for_pubkey(key.public_key()))) {
    return {};
  }
  // Replaces any entry with the same key_id, so the store never gains a duplicate.
  trust_store_add_key(*store, key.public_key(), kDevKeyTrustName, clock);
  if (auto saved = save_trust_store(*store); !saved) {
    return std::unexpected("信任库保存失败: " + saved.error().display());
  }
  return {};
}

PackageResult<std::string> decode_seed(std::string_view text) {
  // Trims whitespace, then decodes canonical padded Base64. The result must be exactly 32 bytes.
  SecretText trimmed{std::string(core::trim_unicode_space(text))};
  auto seed = core::base64_decode(trimmed.value);
  if (!seed) {
    return std::unexpected(
        PackageError::format("种子 base64 解码失败: not canonical padded Base64"));
  }
  if (seed->size() != kEd25519KeyBytes) {
    // Wipes the wrongly sized bytes before refusing them.
    OPENSSL_cleanse(seed->data(), seed->size());
    return std::unexpected(PackageError::format("种子长度非 32 字节"));
  }
  return std::move(*seed);
}

}  // namespace

PackageResult<TrustStore> load_trust_store(const fs::path& trust_dir) {
  TrustStore store;
  store.path = trust_dir / kTrustFileName;
  bool missing = false;
  auto text = read_file(*store.path, &missing);
  if (!text) return std::unexpected(PackageError::io(text.error()));
  // A store with no file is empty but keeps its path, so save_trust_store can create the file
  // later.
  if (missing) return store;
  auto keys = parse_keys_file(*text);
  if (!keys) {
    return std::unexpected(PackageError::format("trust/keys.json 解析失败: " + keys.error()));
  }
  // Every stored pubkey is decoded and point-checked; one bad key refuses the whole file. The
  // decoded bytes themselves are not kept.
  for (const auto& key : *keys) {
    if (auto decoded = decode_ed25519_pubkey(key.pubkey); !decoded) {
      return std::unexpected(decoded.error());
    }
  }
  store.keys = std::move(*keys);
  return store;
}

PackageResult<void> save_trust_store(const TrustStore& store) {
  // A store built in memory has no path and cannot be saved.
  if (!store.path) {
    return std::unexpected(PackageError::format("信任库无磁盘路径（内存构造），无法保存"));
  }
  std::error_code ec;
  if (store.path->has_parent_path()) {
    fs::create_directories(store.path->parent_path(), ec);
    if (ec) {
      return std::unexpected(
          PackageError::io(store.path->parent_path().string() + ": " + ec.message()));
    }
  }
  std::string text;
  try {
    // Always writes a "keys" array, even an empty one.
    ordered_json keys = ordered_json::array();
    for (const auto& key : store.keys) {
      ordered_json item;
      item["key_id"] = key.key_id;
      item["pubkey"] = key.pubkey;
      item["name"] = key.name;
      item["added_at"] = key.added_at;
      keys.push_back(std::move(item));
    }
    ordered_json root;
    root["keys"] = std::move(keys);
    text = root.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(PackageError::json(e.what()));
  }
  if (auto written = os::replace_file(*store.path, text, 0600); !written) {
    return std::unexpected(PackageError::io(written.error()));
  }
  return {};
}

std::string trust_store_add_key(TrustStore& store, std::string_view pubkey, std::string_view name,
                                const core::Clock& clock) {
  // The key_id is derived from the raw public key, and the key is stored as Base64 and stamped
  // with the clock's whole seconds.
  TrustedKey entry{key_id_for_pubkey(pubkey), core::base64_encode(pubkey), std::string(name),
                   unix_seconds(clock)};
  std::string key_id = entry.key_id;
  for (auto& key : store.keys) {
    if (key.key_id == key_id) {
      // Overwrites the existing entry, so re-adding a key refreshes its name and added_at.
      key = std::move(entry);
      return key_id;
    }
  }
  store.keys.push_back(std::move(entry));
  return key_id;
}

bool trust_store_contains(const TrustStore& store, std::string_view key_id) {
  for (const auto& key : store.keys) {
    if (key.key_id == key_id) return true;
  }
  return false;
}

std::optional<std::string> find_trusted_key(const TrustStore& store, std::string_view key_id) {
  for (const auto& key : store.keys) {
    if (key.key_id != key_id) continue;
    auto decoded = decode_ed25519_pubkey(key.pubkey);
    // Stops at the first matching key_id. If that entry's pubkey fails to decode, the result is
    // nullopt without looking further.
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::nullopt;
}

PackageResult<std::string> decode_ed25519_pubkey(std::string_view text) {
  // Trims whitespace, needs canonical padded Base64, exactly 32 bytes and a valid curve point, in
  // that order.
  auto bytes = core::base64_decode(core::trim_unicode_space(text));
  if (!bytes) {
    return std::unexpected(
        PackageError::format("公钥 base64 解码失败: not canonical padded Base64"));
  }
  if (bytes->size() != kEd25519KeyBytes) {
    return std::unexpected(PackageError::format("公钥长度非 32 字节"));
  }
  if (auto point = check_ed25519_point(*bytes); !point) {
    return std::unexpected(PackageError::format("公钥无效: " + point.error()));
  }
  return std::move(*bytes);
}

std::expected<SigningKey, std::string> ensure_dev_key(const fs::path& trust_dir,
                                                      const core::Clock& clock) {
  const fs::path path = trust_dir / kDevKeyFileName;
  std::error_code ec;
  // A link is not followed: it is replaced by a new key file as anything else that is not one.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    // Any path that is not a regular file leads to a fresh key saved under the name "dev".
    auto key = SigningKey::generate();
    if (!key) return std::unexpected("dev 密钥文件保存失败: " + key.error());
    fs::create_directories(trust_dir, ec);
    if (ec)
      return std::unexpected("创建 trust 目录失败: " + trust_dir.string() + ": " + ec.message());
    // The key file is written before the key is trusted. If trusting then fails, the next call
    // loads this file and adds the missing trust entry.
    if (auto written = write_dev_key_file(path, *key, "dev", unix_seconds(clock)); !written) {
      return std::unexpected("dev 密钥文件保存失败: " + written.error());
    }
    if (auto trusted = trust_dev_key(trust_dir, *key, false, clock); !trusted) {
      return std::unexpected(trusted.error());
    }
    return key;
  }

  SecretText text;
  auto read = read_file(path);
  if (!read) return std::unexpected("读取 dev 密钥失败: " + read.error());
  text.value = std::move(*read);
  auto file = parse_dev_key_file(text.value);
  if (!file) return std::unexpected("dev 密钥文件解析失败: " + file.error());
  if (file->algorithm != kAlgorithm) {
    return std::unexpected("dev 密钥算法不支持: " + file->algorithm);
  }
  auto seed = decode_seed(file->seed.value);
  if (!seed) return std::unexpected("dev 私钥种子无效: " + seed.error().display());
  // Keeps the raw seed bytes in SecretText so they are wiped when this call returns.
  SecretText seed_bytes{std::move(*seed)};
  auto key = SigningKey::from_seed(seed_bytes.value);
  if (!key) return std::unexpected("dev 私钥种子无效: " + key.error());
  // The seed decides the key. When the stored key_id differs from the one derived from the seed's
  // public key, the file is rewritten from the seed, keeping its name and created_at.
  if (key_id_for_pubkey(key->public_key()) != file->key_id) {
    if (auto written = write_dev_key_file(path, *key, file->name, file->created_at); !written) {
      return std::unexpected("dev 密钥文件修正失败: " + written.error());
    }
  }
  if (auto trusted = trust_dev_key(trust_dir, *key, true, clock); !trusted) {
    return std::unexpected(trusted.error());
  }
  return key;
}

// Both values come from compile-time macros whose absence stops the build at the #error checks
// above.
std::array<PlatformKey, 2> builtin_platform_keys() {
  return {PlatformKey{VELKOR_PLATFORM_PUBKEY_MAIN, "平台主钥-2026"},
          PlatformKey{VELKOR_PLATFORM_PUBKEY_ROTATION, "平台轮换钥-20260906"}};
}

void seed_trust_store(const fs::path& trust_dir, store::Store& settings,
                      const std::optional<std::string>& env_pubkey, const core::Clock& clock) {
  // Keys are applied in this order: built-ins, then settings, then the environment. A later pair
  // with the same key_id replaces an earlier entry's name and added_at.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& key : builtin_platform_keys()) {
    pairs.emplace_back(std::string(key.pubkey), std::string(key.name));
  }
  if (auto listed = store::list_settings(settings, kPlatformTrustSettingPrefix)) {
    for (const auto& [key, value] : *listed) {
      if (!key.starts_with(kPlatformTrustSettingPrefix)) continue;  // the listing ignores case
      auto doc = manifest::parse_strict_json(value);
      // Settings values that do not parse as an object, or whose pubkey is missing, not a string
      // or blank, are skipped silently.
      if (!doc || !doc->value.is_object()) continue;
      const json& object = doc->value;
      std::string pubkey;
      if (auto it = object.find("pubkey"); it != object.end() && it->is_string()) {
        pubkey = std::string(core::trim_unicode_space(it->get_ref<const std::string&>()));
      }
      // Used when the settings entry has no string name.
      std::string name = "platform";
      if (auto it = object.find("name"); it != object.end() && it->is_string()) {
        name = it->get<std::string>();
      }
      if (!pubkey.empty()) pairs.emplace_back(std::move(pubkey), std::move(name));
    }
  }
  // An environment value that is not valid UTF-8, or is blank after trimming, is ignored.
  if (env_pubkey && core::is_valid_utf8(*env_pubkey)) {
    std::string trimmed(core::trim_unicode_space(*env_pubkey));
    if (!trimmed.empty()) pairs.emplace_back(std::move(trimmed), "env-platform");
  }

  auto failed = [](const std::string& text) { log::warn(kLogTarget, "平台公钥播种失败: " + text); };
  auto store = load_trust_store(trust_dir);
  // Any failure logs a warning and returns. An invalid pubkey stops the whole seeding before
  // anything is saved, so earlier valid pairs are not stored either.
  if (!store) return failed("信任库加载失败: " + store.error().display());
  for (const auto& [pubkey, name] : pairs) {
    auto decoded = decode_ed25519_pubkey(pubkey);
    if (!decoded) return failed("平台公钥无效（" + name + "）: " + decoded.error().display());
    trust_store_add_key(*store, *decoded, name, clock);
  }
  if (auto saved = save_trust_store(*store); !saved) {
    return failed("信任库保存失败: " + saved.error().display());
  }
  // n counts the pairs applied, including keys that were already trusted.
  log::info(kLogTarget, "平台签名公钥已写入信任库", {{"n", pairs.size()}});
}

// Reads the environment variable named by kPlatformPubkeyEnv; when it is unset, only built-in and
// settings keys are seeded.
void seed_trust_store(const fs::path& trust_dir, store::Store& settings) {
  std::optional<std::string> env;
  if (const char* value = std::getenv(std::string(kPlatformPubkeyEnv).c_str())) env = value;
  seed_trust_store(trust_dir, settings, env);
}

}  // namespace velkor::vkp
