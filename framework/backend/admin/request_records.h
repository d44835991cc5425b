// The request records of the POST routes and their decoders.
//
// A body is one JSON value: an object whose members are matched by exact key (unknown keys are
// skipped whatever their value; a known key given twice, or both `name` and its alternative key
// `app`, is refused), or an array holding the members in declaration order (every member
// present, an optional one possibly null; `bots` and `data` may be left off at the end). An
// optional member that is absent or null counts as not given; a value of another JSON type is
// refused, never converted. The error is the reader's description of the fault with the line
// and column where it stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::admin {

struct BotsBody {
  std::string bot_id;
  std::optional<std::string> action{};
  std::optional<std::string> app_secret{};
  std::optional<bool> sandbox{};
  std::optional<std::int32_t> intents{};
};

struct QqCredentialCheckBody {
  std::string bot_id;
  std::string app_secret;
};

struct AppBody {
  std::string app;
  std::string action;
};

struct AppBindBody {
  std::string app;
  std::vector<std::string> bots;  // absent: empty
};

struct AppUiCallBody {
  std::string app;
  std::string action;
  nlohmann::json data;  // absent: null
};

struct AppMetaBody {
  std::string app;
  std::optional<std::string> nickname;
  std::optional<std::string> description;
  std::optional<std::string> icon;
};

struct DevMetaBody {
  std::string name;  // also accepted as `app`
  std::optional<std::string> nickname;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> icon_path;
  std::optional<std::string> icon_data_b64;
  std::optional<std::string> icon_ext;
};

struct DevPackBody {
  std::string name;  // also accepted as `app`
  std::optional<bool> remove_dev{};
};

struct DevModeBody {
  bool enabled = false;
};

struct PlatformLoginBody {
  std::string username;
  std::string password;
};

struct PlatformAppidBody {
  std::string appid;
};

struct StoreNameBody {
  std::string name;  // also accepted as `app`
};

struct AgreementConfirmBody {
  std::string user_version;
  std::string privacy_version;
};

std::expected<BotsBody, std::string> parse_bots_body(std::string_view text);
std::expected<QqCredentialCheckBody, std::string> parse_qq_credential_check_body(
    std::string_view text);
std::expected<AppBody, std::string> parse_app_body(std::string_view text);
std::expected<AppBindBody, std::string> parse_app_bind_body(std::string_view text);
std::expected<AppUiCallBody, std::string> parse_app_ui_call_body(std::string_view text);
std::expected<AppMetaBody, std::string> parse_app_meta_body(std::string_view text);
std::expected<DevMetaBody, std::string> parse_dev_meta_body(std::string_view text);
std::expected<DevPackBody, std::string> parse_dev_pack_body(std::string_view text);
std::expected<DevModeBody, std::string> parse_dev_mode_body(std::string_view text);
std::expected<PlatformLoginBody, std::string> parse_platform_login_body(std::string_view text);
std::expected<PlatformAppidBody, std::string> parse_platform_appid_body(std::string_view text);
std::expected<StoreNameBody, std::string> parse_store_name_body(std::string_view text);
std::expected<AgreementConfirmBody, std::string> parse_agreement_confirm_body(
    std::string_view text);

}  // namespace velkor::admin
