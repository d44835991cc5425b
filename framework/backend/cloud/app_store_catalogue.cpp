/*
 * Fetches the app store catalogue from the platform and turns image paths into absolute URLs.
 * Store listings and details go through a call with one token refresh. Every `icon` value, and
 * each `screenshots` entry, that starts with kImagePathPrefix then gets the endpoint put in front.
 * Installed apps are read from settings under kSourcePrefix. check_store_updates walks these
 * records, fetches each app's detail, updates the stored display name and meta, and compares
 * versions. The network paths first check for a sealed token and, without one, answer
 * not-logged-in or an empty object without sending a request.
 */
#include "cloud/app_store_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cloud/app_store_records.h"
#include "cloud/reply.h"
#include "cloud/session.h"
#include "core/json/json_read.h"
#include "core/json/json_write.h"
#include "core/log.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"
#include "vkp/format.h"

namespace velkor::cloud {

namespace {

// The log target used for the depth warning below.
constexpr std::string_view kPlatformTarget = "velkor_admin::platform";

// This checks presence only. An expired token still passes, and the call's refresh deals with it.
bool has_token(const PlatformClient& client) {
  return secretbox::get_sealed_setting(client.store(), kTokenSetting).has_value();
}

// Only text starting with kImagePathPrefix is rewritten, to prefix + text. Other text and non-text
// values are left unchanged.
void absolutize_url(nlohmann::json& value, std::string_view prefix) {
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  if (text.starts_with(kImagePathPrefix)) value = std::string(prefix) + text;
}

// The screenshots text read as JSON with the bound of the replies themselves: a text nested
// deeper than kMaxReplyDepth is refused (and logged) rather than read, so no deep document is
// ever built, copied or written out again.
nlohmann::json read_screenshots(const std::string& text) {
  // The DepthLimit sets too_deep. Plain syntax errors give a discarded value instead, which is not
  // an array, so the caller falls back to a single URL.
  bool too_deep = false;
  auto value = nlohmann::json::parse(text, core::DepthLimit{kMaxReplyDepth, &too_deep},
                                     /*allow_exceptions=*/false);
  if (!too_deep) return value;
  log::warn(kPlatformTarget,
            fmt::format("商店数据的 screenshots 嵌套超过 {} 层，已拒绝解析", kMaxReplyDepth),
            {{"bytes", text.size()}});
  // Null is not an array, so a text that is too deep is handled as one URL string.
  return nullptr;
}

void absolutize_screenshots(nlohmann::json& value, std::string_view prefix) {
  if (!value.is_string()) return;
  nlohmann::json list = read_screenshots(value.get_ref<const std::string&>());
  // Every item must be text. An empty array passes, changes nothing and leaves the value as it
  // was.
  const bool is_list =
      list.is_array() &&
      std::all_of(list.begin(), list.end(), [](const auto& item) { return item.is_string(); });
  if (!is_list) {
    absolutize_url(value, prefix);
    return;
  }
  bool changed = false;
  for (auto& item : list) {
    if (item.get_ref<const std::string&>().starts_with(kImagePathPrefix)) {
      item = std::string(prefix) + item.get<std::string>();
      changed = true;
    }
  }
  // The list is written back as compact JSON text only when an entry changed, so untouched text
  // keeps its original form.
  if (changed) value = core::json_text(list);
}

}  // namespace

// Values under `icon` and `screenshots` are not searched further. Every other member and array
// item is walked recursively.
void absolutize_image_urls(nlohmann::json& document, std::string_view prefix) {
  if (document.is_array()) {
    for (auto& item : document) absolutize_image_urls(item, prefix);
    return;
  }
  if (!document.is_object()) return;
  for (auto& [key, value] : document.items()) {
    if (key == "icon") {
      absolutize_url(value, prefix);
    } else if (key == "screenshots") {
      absolutize_screenshots(value, prefix);
    } else {
      absolutize_image_urls(value, prefix);
    }
  }
}

nlohmann::json absolutize_store_listing(std::string_view endpoint, nlohmann::json document) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  absolutize_image_urls(document, endpoint);
  return document;
}

std::expected<nlohmann::json, std::string> fetch_store_detail(const PlatformClient& client,
                                                              std::string_view key) {
  // The key is checked before the token, so an invalid key is refused even when logged out, and no
  // request is sent.
  if (!is_valid_app_key(key)) return std::unexpected(std::string(kInvalidAppKeyText));
  if (!has_token(client)) return std::unexpected(std::string(kNotLoggedInText));
  auto reply = call_platform_with_refresh(client, HttpKind::kShort, "GET",
                                          fmt::format("/api/v1/store/apps/{}", key), std::nullopt);
  // Only the error's message is kept. Its code is dropped.
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return absolutize_store_listing(client.endpoint(), std::move(*reply));
}

std::expected<nlohmann::json, std::string> list_store_apps(const PlatformClient& client,
                                                           std::string_view query) {
  if (!has_token(client)) return std::unexpected(std::string(kNotLoggedInText));
  std::string path = "/api/v1/store/apps";
  // The query is appended after "?" exactly as given, without any encoding.
  if (!query.empty()) path += fmt::format("?{}", query);
  auto reply = call_platform_with_refresh(client, HttpKind::kShort, "GET", path, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return absolutize_store_listing(client.endpoint(), std::move(*reply));
}

std::expected<nlohmann::json, std::string> get_store_app(const PlatformClient& client,
                                                         std::string_view key) {
  return fetch_store_detail(client, key);
}

nlohmann::json list_store_installed(store::Store& store) {
  nlohmann::json installed = nlohmann::json::object();
  auto records = store::list_settings(store, kSourcePrefix);
  // A failed settings read gives an empty object, not an error.
  if (!records) return installed;
  for (const auto& [key, value] : *records) {
    auto parsed = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    // A record that is not valid JSON is skipped without a log.
    if (parsed.is_discarded()) continue;
    // The setting key minus kSourcePrefix gives the app name that keys the result.
    installed[key.substr(kSourcePrefix.size())] = std::move(parsed);
  }
  return installed;
}

nlohmann::json check_store_updates(const PlatformClient& client) {
  nlohmann::json updates = nlohmann::json::object();
  // Without a token the answer is the empty object, and no record is read.
  if (!has_token(client)) return updates;
  const nlohmann::json installed = list_store_installed(client.store());
  for (const auto& [name, record] : installed.items()) {
    const std::string key = string_member(record, "app_key");
    const std::string current = string_member(record, "version");
    std::string display_name = string_member(record, "display_name");
    // A record without `app_key` is left out of the result entirely.
    if (key.empty()) continue;
    auto detail = fetch_store_detail(client, key);
    if (!detail) {
      // A failed detail fetch still produces an entry: has_update is false, latest is null, and
      // the error text is kept.
      updates[name] = {{"app_key", key},           {"current", current},
                       {"detail", detail.error()}, {"display_name", display_name},
                       {"has_update", false},      {"latest", nullptr}};
      continue;
    }
    const std::string latest = string_member(*detail, "version");
    const std::string store_name = string_member(*detail, "name");
    // A differing store name is saved along with the record's current version and sha256, and the
    // store's summary.
    if (!store_name.empty() && store_name != display_name) {
      display_name = store_name;
      write_store_source_record(client.store(), name, key, current,
                                string_member(record, "sha256"), display_name,
                                string_member(*detail, "summary"));
    }
    // The icon and usage text are merged on every check, whether or not the name changed.
    merge_store_meta(client.store(), name, string_member(*detail, "icon"),
                     string_member(*detail, "usage_md"));
    // has_update requires a non-empty latest that passes version_at_least against current, while
    // current fails it against latest. Two versions that pass both ways therefore give false.
    const bool has_update = !latest.empty() && vkp::version_at_least(latest, current) &&
                            !vkp::version_at_least(current, latest);
    updates[name] = {{"app_key", key},
                     {"current", current},
                     {"display_name", display_name},
                     {"has_update", has_update},
                     {"latest", latest}};
  }
  return updates;
}

}  // namespace velkor::cloud
