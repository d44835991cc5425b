// The read side of the app store: the catalogue and detail pages (passed on from the cloud
// platform with its image paths made absolute), the store apps installed here and the updates
// the store offers for them. Blocking (network and store): run them on the client's pool.
//
// The catalogue and detail answers are the platform's own documents; their failures are error
// texts of the request. The installed and updates answers are always objects keyed by app name.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/client.h"

namespace velkor::cloud {

inline constexpr std::string_view kImagePathPrefix = "/api/v1/images/";

// The detail of store app `key` (GET /api/v1/store/apps/<key>, signed, one token refresh),
// image paths absolute. Refuses a key that breaks the app key rule without a request;
// "尚未登录平台账号" without a session; otherwise the platform failure's message.
std::expected<nlohmann::json, std::string> fetch_store_detail(const PlatformClient& client,
                                                              std::string_view key);

// GET /api/platform/store/apps: the catalogue page; `query` goes on byte for byte.
std::expected<nlohmann::json, std::string> list_store_apps(const PlatformClient& client,
                                                           std::string_view query);

// GET /api/platform/store/app.
std::expected<nlohmann::json, std::string> get_store_app(const PlatformClient& client,
                                                         std::string_view key);

// GET /api/platform/store/installed: name -> its source record as stored (records that are not
// JSON are left out; a failed listing gives {}).
nlohmann::json list_store_installed(store::Store& store);

// GET /api/platform/store/updates: name -> {app_key, current, latest, has_update, display_name}
// and `detail` (with `latest` null) when that app's detail could not be fetched. One detail
// request per installed store app, in turn; none and {} without a session. A store rename
// rewrites the app's source record; the store's icon and usage text are merged into app.meta.
nlohmann::json check_store_updates(const PlatformClient& client);

// Every platform image path ("/api/v1/images/...") in `icon` and `screenshots` members of the
// document prefixed with `endpoint` (its trailing "/" removed).
nlohmann::json absolutize_store_listing(std::string_view endpoint, nlohmann::json document);
void absolutize_image_urls(nlohmann::json& document, std::string_view prefix);

}  // namespace velkor::cloud
