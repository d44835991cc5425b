/*
 * Maps each bot to settings keys made of a prefix plus its id, and turns its secret, intent mask
 * and sandbox flag into a compact JSON record that is sealed before storage. At start-up,
 * restore_bot_configs lists the override keys and drops ids that carry a deletion marker. It then
 * opens and parses each remaining record and files it either as a restored bot or as a skipped one
 * with a reason. The three persist functions seal first, then run all their setting writes inside
 * one store transaction through write_all_or_nothing, so a failed seal or write leaves the
 * settings as they were.
 */
#include "admin/bot_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/intents.h"
#include "core/json/json_read.h"
#include "core/json/json_write.h"
#include "secretbox/sealed_value.h"
#include "secretbox/secretbox.h"
#include "store/connection.h"
#include "store/settings.h"

namespace velkor::admin {
namespace {

using nlohmann::json;

// The stored mask as a signed 64-bit integer; none for fractions, other types and values
// beyond the range.
std::optional<std::int64_t> stored_intents(const json& record) {
  const auto it = record.find("intents");
  if (it == record.end()) return std::nullopt;
  // A missing key and an unusable value both end as none, which leaves the bot with no intent
  // names.
  return core::json_int64(*it);
}

// Runs `writes` on the store's connection in one transaction: every write is stored, or none.
template <class Writes>
std::expected<void, std::string> write_all_or_nothing(store::Store& store, Writes&& writes) {
  auto done =
      store.with_connection([&](store::Connection& db) -> std::expected<void, store::StoreError> {
        // If the transaction cannot begin, `writes` never runs and nothing is touched.
        auto tx = store::Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        // A failed write returns before commit, so none of the writes made so far in this call are
        // committed.
        if (auto written = writes(db); !written) return written;
        return tx->commit();
      });
  // Store errors become their text, which is the string the bot routes receive.
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

}  // namespace

std::string bot_override_key(std::string_view bot_id) {
  // The id is appended unescaped: "  12 " gives "bot.override.  12 ", spaces kept.
  return fmt::format("{}{}", kBotOverridePrefix, bot_id);
}

std::string bot_deleted_key(std::string_view bot_id) {
  return fmt::format("{}{}", kBotDeletedPrefix, bot_id);
}

std::string bot_override_text(std::string_view app_secret, std::int64_t intents, bool sandbox) {
  // json's default object keeps its keys in byte order, which is the record's order.
  const json record = {{"app_secret", app_secret}, {"intents", intents}, {"sandbox", sandbox}};
  // Example: ("s\"x", -1, false) gives {"app_secret":"s\"x","intents":-1,"sandbox":false}.
  return core::json_text(record);
}

RestoredBots restore_bot_configs(store::Store& store) {
  RestoredBots out;
  auto listed = store::list_settings(store, kBotOverridePrefix);
  // A failing listing returns an empty result, so nothing is restored and nothing is reported as
  // skipped.
  if (!listed) return out;
  for (const auto& [key, raw] : *listed) {
    // The listing matches ASCII letters in either case; the key must carry the prefix exactly.
    if (!key.starts_with(kBotOverridePrefix)) continue;
    // The key "bot.override." alone leaves an empty id, which the next line drops silently.
    std::string bot_id = key.substr(kBotOverridePrefix.size());
    if (bot_id.empty()) continue;
    // Any value of the marker counts, even "0"; only its presence is tested.
    if (store::get_setting(store, bot_deleted_key(bot_id))) continue;

    const auto text = secretbox::open_sealed_value(raw);
    // If opening fails on a value that is not in sealed form, parsing the empty text below fails,
    // and the record is reported as not JSON rather than sealed.
    if (!text && secretbox::is_sealed_form(raw)) {
      out.skipped.push_back({std::move(bot_id), kBotRecordSealed});
      continue;
    }
    // Parsing without exceptions yields a discarded value on malformed input instead of throwing.
    json record = json::parse(text.value_or(""), nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) {
      out.skipped.push_back({std::move(bot_id), kBotRecordNotJson});
      continue;
    }
    const json* secret = nullptr;
    // A non-object such as "[]", a missing key, or a non-string secret such as 5 all leave
    // `secret` null.
    if (record.is_object()) {
      if (auto it = record.find("app_secret"); it != record.end() && it->is_string()) {
        secret = &*it;
      }
    }
    if (secret == nullptr) {
      out.skipped.push_back({std::move(bot_id), kBotRecordNoSecret});
      continue;
    }
    if (secret->get_ref<const std::string&>().empty()) {
      out.skipped.push_back({std::move(bot_id), kBotRecordEmptySecret});
      continue;
    }
    BotConfig bot;
    bot.bot_id = std::move(bot_id);
    bot.app_secret = secret->get<std::string>();
    // The signed mask is reinterpreted as unsigned, so -1 sets every bit and names every group;
    // 33554432 (1 << 25) gives "group_and_c2c" in the tests.
    if (const auto mask = stored_intents(record)) {
      bot.intents = core::intent_names(static_cast<std::uint64_t>(*mask));
    }
    // A non-boolean such as the text "true" keeps the default false.
    if (auto it = record.find("sandbox"); it != record.end() && it->is_boolean()) {
      bot.sandbox = it->get<bool>();
    }
    out.bots.push_back(std::move(bot));
  }
  return out;
}

std::expected<void, std::string> persist_created_bot(store::Store& store, std::string_view bot_id,
                                                     std::string_view app_secret,
                                                     std::int64_t intents, bool sandbox) {
  const std::string key = bot_override_key(bot_id);
  // Sealing happens before any store access; if it fails, its message is returned and no setting
  // is touched.
  auto sealed = secretbox::seal_setting_value(key, bot_override_text(app_secret, intents, sandbox));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return write_all_or_nothing(
      store, [&](store::Connection& db) -> std::expected<void, store::StoreError> {
        // The record and the removal of the marker share one transaction: a create under a removed
        // id is restored at the next start, and a failed marker delete leaves the record
        // uncommitted too.
        if (auto written = store::set_setting(db, key, *sealed); !written) return written;
        if (auto cleared = store::delete_setting(db, bot_deleted_key(bot_id)); !cleared) {
          return std::unexpected(cleared.error());
        }
        return {};
      });
}

std::expected<void, std::string> persist_updated_bot(store::Store& store, std::string_view bot_id,
                                                     std::string_view app_secret,
                                                     std::int64_t intents, bool sandbox) {
  const std::string key = bot_override_key(bot_id);
  auto sealed = secretbox::seal_setting_value(key, bot_override_text(app_secret, intents, sandbox));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Only the record is written; an existing deletion marker stays, so restore still leaves this id
  // out.
  return write_all_or_nothing(
      store, [&](store::Connection& db) { return store::set_setting(db, key, *sealed); });
}

std::expected<void, std::string> persist_deleted_bot(store::Store& store, std::string_view bot_id) {
  return write_all_or_nothing(
      store, [&](store::Connection& db) -> std::expected<void, store::StoreError> {
        // Removing the record and setting the marker share one transaction, so neither is stored
        // without the other.
        if (auto removed = store::delete_setting(db, bot_override_key(bot_id)); !removed) {
          return std::unexpected(removed.error());
        }
        return store::set_setting(db, bot_deleted_key(bot_id), "1");
      });
}

}  // namespace velkor::admin
