// The configured bots: the record of one bot, the list the framework keeps of them, and their
// persisted form in the settings table.
//
//   bot.override.<id>  the bot's configuration, compact JSON {"app_secret","intents","sandbox"},
//                      stored sealed (secretbox/); values stored in the clear by earlier
//                      builds still read, and are sealed again by the next write
//   bot.deleted.<id>   "1": the operator removed the bot; it is not restored at start-up
//
// The id is appended to the prefixes as it is, without escaping. Ids are compared byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace velkor::admin {

inline constexpr std::string_view kBotOverridePrefix = "bot.override.";
inline constexpr std::string_view kBotDeletedPrefix = "bot.deleted.";

// The warnings of records that start-up skips.
inline constexpr std::string_view kBotRecordNotJson = "机器人覆盖配置非法 JSON，已跳过";
inline constexpr std::string_view kBotRecordNoSecret = "机器人覆盖配置缺少 app_secret，已跳过";
inline constexpr std::string_view kBotRecordEmptySecret = "机器人覆盖配置 app_secret 为空，已跳过";
// A sealed value that cannot be opened (no usable data-protection key, another user's key).
inline constexpr std::string_view kBotRecordSealed = "机器人覆盖配置无法解密，已跳过";

struct BotConfig {
  std::string bot_id;                // the QQ AppID as the operator typed it
  std::string app_secret;            // the QQ AppSecret
  std::vector<std::string> intents;  // event-group names, in intents-table order
  bool sandbox = false;              // true: the platform's sandbox endpoint

  friend bool operator==(const BotConfig&, const BotConfig&) = default;
};

// The configured bots in insertion order behind one read-write lock. The lock is only held
// inside these calls: never across a wait.
//
// Writers (the bot routes) also hold the change lock for the whole of a change: the look-up,
// the settings write and the edit, and a session start with what it starts from (a create's
// registration, a start's look-up, an update's restart). So two changes of the bots never
// interleave (two creates of one id cannot both pass the look-up), the list takes a change only
// once it is stored, and no session is started for a bot a delete has already taken out.
// Readers never take the change lock. It is held for synchronous work only (a settings write, a
// session start, which does not wait), never across a wait, and is taken before the list's
// lock, never while holding it.
class BotList {
 public:
  BotList() = default;
  explicit BotList(std::vector<BotConfig> bots) : bots_(std::move(bots)) {}
  BotList(const BotList&) = delete;
  BotList& operator=(const BotList&) = delete;

  std::vector<BotConfig> snapshot() const {
    std::shared_lock lock(mutex_);
    return bots_;
  }

  std::vector<std::string> ids() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    out.reserve(bots_.size());
    for (const auto& bot : bots_) out.push_back(bot.bot_id);
    return out;
  }

  // A copy of the entry with this id, if the list holds one.
  std::optional<BotConfig> find(std::string_view bot_id) const {
    std::shared_lock lock(mutex_);
    for (const auto& bot : bots_) {
      if (bot.bot_id == bot_id) return bot;
    }
    return std::nullopt;
  }

  // Runs `fn` on the list under the exclusive lock and returns its result; `fn` must not wait.
  template <class Fn>
  auto edit(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::invoke(std::forward<Fn>(fn), bots_);
  }

  // The change lock (above). Not re-entrant.
  [[nodiscard]] std::unique_lock<std::mutex> lock_for_change() {
    return std::unique_lock(change_mutex_);
  }

 private:
  std::mutex change_mutex_;
  mutable std::shared_mutex mutex_;
  std::vector<BotConfig> bots_;
};

std::string bot_override_key(std::string_view bot_id);
std::string bot_deleted_key(std::string_view bot_id);

// The clear text of bot.override.<id>: {"app_secret":…,"intents":…,"sandbox":…}, compact.
std::string bot_override_text(std::string_view app_secret, std::int64_t intents, bool sandbox);

// A record that start-up left out, with the warning that says why.
struct SkippedBot {
  std::string bot_id;
  std::string_view reason;  // one of the kBotRecord texts
};

struct RestoredBots {
  std::vector<BotConfig> bots;  // in key order
  std::vector<SkippedBot> skipped;
};

// Reads every bot.override.<id> back, in key order. Left out silently: an empty id and an id
// whose bot.deleted.<id> exists (whatever its value). Left out with a reason: a sealed value
// that cannot be opened, a value that is not JSON, a missing or non-text app_secret, an empty
// one.
// `sandbox` is taken when it is a boolean (else false); `intents` when it is an integer within
// the signed 64-bit range, read as two's complement (-1 names every group), else no names.
// A failing listing restores nothing.
RestoredBots restore_bot_configs(store::Store& store);

// The writers of the persisted form, for the bot routes. Each writes all its settings in one
// transaction: on failure (the reason is returned: a storage error, or a secret that could not
// be sealed) nothing of it is stored and the settings stay as they were.
//
// A new bot: writes bot.override.<id> sealed and deletes bot.deleted.<id>, so that a bot
// created again under a removed id is restored at the next start.
std::expected<void, std::string> persist_created_bot(store::Store& store, std::string_view bot_id,
                                                     std::string_view app_secret,
                                                     std::int64_t intents, bool sandbox);
// A changed bot: writes bot.override.<id> sealed; the deletion marker is not touched.
std::expected<void, std::string> persist_updated_bot(store::Store& store, std::string_view bot_id,
                                                     std::string_view app_secret,
                                                     std::int64_t intents, bool sandbox);
// A removed bot: deletes bot.override.<id>, then sets bot.deleted.<id> to "1".
std::expected<void, std::string> persist_deleted_bot(store::Store& store, std::string_view bot_id);

}  // namespace velkor::admin
