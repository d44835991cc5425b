// The bot routes: the operator's configured bots and their gateway sessions.
//
//   POST /api/bots/create                create_bot           audit bot.create
//   POST /api/bots/update                update_bot           audit bot.update
//   POST /api/bots/delete                delete_bot           audit bot.delete
//   POST /api/bots/control               control_bot          audit bot.start, bot.stop
//   POST /api/setup/qq-credential-check  check_qq_credential  no audit
//
// A configured bot lives in four places that these routes keep in step: the list
// (context.bots), its persisted form (bot.override.<id>, bot.deleted.<id>: bot_config.h), the
// credentials registry of context.qq_api and, while it runs, a session of context.sessions.
// The settings are written first: when they cannot be stored the reply is {"ok": false,
// "detail": "机器人配置保存失败: <reason>"} ("机器人配置删除失败: <reason>" for a delete) and the
// list, the registry and the sessions stay as they were, so what the operator sees is what the
// next start restores.
//
// A session is only started under the bots' change lock, together with the look-up of the bot
// it is for (create, control start, the restart of an update; the start does not wait), so a
// delete either comes before it (the bot is not found) or after it (and stops that session):
// no session is left running for a deleted bot.
//
// Every reply is {"detail": text, "ok": bool}; a refusal is a reply with ok false, never an
// error of the request. Audit entries have the actor "console" and the bot id as target. The
// AppSecret appears in no reply, audit detail or log line, and is stored only sealed. Bot ids
// in these replies are masked (mask_secret) except in the session manager's own texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "admin/bot_config.h"
#include "admin/request_records.h"
#include "admin/router.h"

namespace velkor::admin {

// Checks the id (blank after trimming: "bot_id 不能为空"; kept untrimmed) and the secret
// (absent or empty: "app_secret 不能为空"; not trimmed), refuses an id already configured
// ("机器人 <masked id> 已存在"), stores the bot (intents: the request's integer as given,
// absent = 0; sandbox absent = false), lists and registers it and starts its session:
// "已创建并启动会话", or ok false "机器人配置已保存但启动失败，可修正后重试: <reason>" with the bot
// configured all the same. Audited (with the reply's detail) once the bot is listed.
nlohmann::json create_bot(const AdminContext& context, const BotsBody& body);

// Changes the given fields of a configured bot: a non-empty app_secret ("secret"), sandbox,
// intents, noted in that order. Refusals: "app_secret/sandbox/intents 至少提供一项",
// "机器人 <masked id> 未在配置中". Stores the result (intents as the mask of the bot's names),
// re-registers the credentials (the cached access token stays) and, when the bot's session is
// alive, stops it and starts it again. Reply "已更新: <names>", audit "热更新字段: <names>
// （已重建会话|未运行）".
boost::asio::awaitable<nlohmann::json> update_bot(const AdminContext& context, BotsBody body);

// Removes a configured bot ("机器人 <masked id> 未在配置中" otherwise): stores the removal, drops
// it from the list, stops its session (best effort), forgets its credentials (the cached access
// token stays). Reply "已删除", audit "配置已删除，会话已停止".
boost::asio::awaitable<nlohmann::json> delete_bot(const AdminContext& context, BotsBody body);

// action "start": starts the configured bot's session ("已启动", audit "会话启动"; refusals
// "机器人 <masked id> 未在配置中" and the session manager's text). action "stop": stops the
// bot's session whether or not it is configured ("已停止", audit "会话停止"; refusals the
// session manager's "机器人 <id> 不存在" and, without audit, "停止超时（<limit> 未退出）" when
// the session's task outlived the stop limit). Anything else: "未知动作: <action>（start/stop）".
// The action and the id are taken exactly as given.
boost::asio::awaitable<nlohmann::json> control_bot(const AdminContext& context, BotsBody body);

// For the setup wizard: asks the platform's token endpoint whether the trimmed AppID and
// AppSecret form a valid pair. Refusals: "QQ AppID 不能为空" (first), "QQ AppSecret 不能为空".
// The endpoint is asked with exactly this pair, outside the token cache: a token cached for
// the AppID neither answers the check nor changes. Replies "QQ 凭证验证成功";
// "QQ AppID 或 AppSecret 无效，请检查后重试" when the platform refused the pair;
// "暂时无法验证 QQ 凭证，请检查网络连接后重试" for any other failure. Changes nothing and is
// not audited.
boost::asio::awaitable<nlohmann::json> check_qq_credential(const AdminContext& context,
                                                           QqCredentialCheckBody body);

// Starts the gateway session of `bot` (a copy taken from the list) with the context's token
// store and OpenAPI client; does not wait for the connection. Error: the session manager's text,
// e.g. "机器人 <id> 已在运行".
std::expected<void, std::string> start_bot_session(const AdminContext& context,
                                                   const BotConfig& bot);

// An owned copy of the list's entry with this id, taken under the list's lock, so that the lock
// is let go before the session is started.
std::optional<BotConfig> clone_bot_config(const BotList& bots, std::string_view bot_id);

}  // namespace velkor::admin
