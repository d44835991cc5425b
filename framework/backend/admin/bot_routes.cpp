#include "admin/bot_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "admin/api_reply.h"
#include "core/ascii.h"
#include "core/async/blocking_pool.h"
#include "core/intents.h"
#include "core/log.h"
#include "core/mask.h"
#include "core/utf8.h"
#include "gateway/manager.h"
#include "host/logs.h"
#include "qqapi/client.h"
#include "qqapi/token.h"

namespace velkor::admin {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "velkor_admin";
constexpr std::string_view kActor = "console";

// The entry names the bot by its masked AppID, as every text the operator reads does.
void audit(const AdminContext& context, std::string action, const std::string& bot_id,
           std::string detail) {
  host::record_audit(*context.audit, std::string(kActor), std::move(action),
                     core::mask_secret(bot_id), std::move(detail));
}

json refuse(std::string detail) { return reply_fail_owned(std::move(detail)).take(); }

json not_configured(std::string_view bot_id) {
  return refuse(fmt::format("机器人 {} 未在配置中", core::mask_secret(bot_id)));
}

// A settings write that failed: logged (the id masked) and turned into the refusal.
json not_stored(std::string_view what, std::string_view bot_id, const std::string& reason) {
  std::string detail = fmt::format("{}: {}", what, reason);
  log::warn(kTarget, detail, {core::bot_field(bot_id)});
  return refuse(std::move(detail));
}

// The request's 32-bit intents widened with their sign, so -1 names every group.
std::vector<std::string> names_of(std::int32_t intents) {
  return core::intent_names(static_cast<std::uint64_t>(static_cast<std::int64_t>(intents)));
}

std::string joined(const std::vector<std::string_view>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

// Calls `call` on the context's blocking pool when it has one, else right here.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> run_blocking(const AdminContext& context, Call call) {
  if (context.blocking == nullptr) co_return call();
  co_return co_await context.blocking->run(std::move(call));
}

// What a failed token request says about the pair: the platform refused it, or the check
// could not be made.
bool pair_refused(const std::string& message) {
  return message.find("凭证无效") != std::string::npos ||
         core::ascii_lower(message).find("invalid appid") != std::string::npos;
}

}  // namespace

std::optional<BotConfig> clone_bot_config(const BotList& bots, std::string_view bot_id) {
  return bots.find(bot_id);
}

std::expected<void, std::string> start_bot_session(const AdminContext& context,
                                                   const BotConfig& bot) {
  return context.sessions->start_session(gateway::build_session_config(
      bot.bot_id, bot.app_secret, bot.intents, context.token_store, context.qq_api));
}

json create_bot(const AdminContext& context, const BotsBody& body) {
  if (core::trim_unicode_space(body.bot_id).empty()) return refuse("bot_id 不能为空");
  if (!body.app_secret || body.app_secret->empty()) return refuse("app_secret 不能为空");
  const std::int32_t intents = body.intents.value_or(0);
  const BotConfig bot{body.bot_id, *body.app_secret, names_of(intents),
                      body.sandbox.value_or(false)};
  std::expected<void, std::string> started;
  {
    auto change = context.bots->lock_for_change();
    if (clone_bot_config(*context.bots, bot.bot_id)) {
      return refuse(fmt::format("机器人 {} 已存在", core::mask_secret(bot.bot_id)));
    }
    auto stored =
        persist_created_bot(*context.store, bot.bot_id, bot.app_secret, intents, bot.sandbox);
    if (!stored) return not_stored("机器人配置保存失败", bot.bot_id, stored.error());
    context.bots->edit([&](std::vector<BotConfig>& bots) { bots.push_back(bot); });
    // Still under the change lock (the start does not wait): a delete comes wholly before the
    // create or wholly after the start, and then stops this session.
    context.qq_api->register_bot_credentials(bot.bot_id, {bot.app_secret, bot.sandbox});
    started = start_bot_session(context, bot);
  }
  ApiReply reply = started ? reply_ok("已创建并启动会话")
                           : reply_fail_owned(fmt::format(
                                 "机器人配置已保存但启动失败，可修正后重试: {}", started.error()));
  audit(context, "bot.create", bot.bot_id, reply.value().at("detail").get<std::string>());
  return std::move(reply).take();
}

asio::awaitable<json> update_bot(const AdminContext& context, BotsBody body) {
  const bool secret_given = body.app_secret && !body.app_secret->empty();
  if (!secret_given && !body.sandbox && !body.intents) {
    co_return refuse("app_secret/sandbox/intents 至少提供一项");
  }
  std::vector<std::string_view> noted;
  BotConfig bot;
  {
    auto change = context.bots->lock_for_change();
    auto current = clone_bot_config(*context.bots, body.bot_id);
    if (!current) co_return not_configured(body.bot_id);
    bot = std::move(*current);
    if (secret_given) {
      bot.app_secret = *body.app_secret;
      noted.push_back("secret");
    }
    if (body.sandbox) {
      bot.sandbox = *body.sandbox;
      noted.push_back("sandbox");
    }
    if (body.intents) {
      bot.intents = names_of(*body.intents);
      noted.push_back("intents");
    }
    const auto mask = static_cast<std::int64_t>(core::parse_intents(bot.intents));
    auto stored =
        persist_updated_bot(*context.store, bot.bot_id, bot.app_secret, mask, bot.sandbox);
    if (!stored) co_return not_stored("机器人配置保存失败", bot.bot_id, stored.error());
    context.bots->edit([&](std::vector<BotConfig>& bots) {
      for (auto& entry : bots) {
        if (entry.bot_id == bot.bot_id) entry = bot;
      }
    });
  }
  context.qq_api->register_bot_credentials(bot.bot_id, {bot.app_secret, bot.sandbox});

  // A live session identified with the old settings: it is built again with the new ones.
  const auto status = context.sessions->session_status(bot.bot_id);
  const bool rebuild = status && status->alive();
  if (rebuild) {
    (void)co_await context.sessions->stop_session(bot.bot_id);
    auto change = context.bots->lock_for_change();  // no wait from here on
    if (auto copy = clone_bot_config(*context.bots, bot.bot_id)) {
      (void)start_bot_session(context, *copy);
    }
  }
  audit(context, "bot.update", bot.bot_id,
        fmt::format("热更新字段: {}（{}）", joined(noted), rebuild ? "已重建会话" : "未运行"));
  co_return reply_ok_owned(fmt::format("已更新: {}", joined(noted))).take();
}

asio::awaitable<json> delete_bot(const AdminContext& context, BotsBody body) {
  const std::string& bot_id = body.bot_id;
  {
    auto change = context.bots->lock_for_change();
    if (!clone_bot_config(*context.bots, bot_id)) co_return not_configured(bot_id);
    auto stored = persist_deleted_bot(*context.store, bot_id);
    if (!stored) co_return not_stored("机器人配置删除失败", bot_id, stored.error());
    context.bots->edit([&](std::vector<BotConfig>& bots) {
      std::erase_if(bots, [&](const BotConfig& entry) { return entry.bot_id == bot_id; });
    });
  }
  (void)co_await context.sessions->stop_session(bot_id);  // also when it has no session
  context.qq_api->forget_bot_credentials(bot_id);
  audit(context, "bot.delete", bot_id, "配置已删除，会话已停止");
  co_return reply_ok("已删除").take();
}

asio::awaitable<json> control_bot(const AdminContext& context, BotsBody body) {
  const std::string action = body.action.value_or("");
  const std::string& bot_id = body.bot_id;
  if (action == "stop") {
    auto stopped = co_await context.sessions->stop_session(bot_id);
    if (!stopped) co_return refuse(std::move(stopped.error()).text());
    if (*stopped == gateway::SessionStop::kTimedOut) {
      co_return refuse(fmt::format("停止超时（{} 未退出）",
                                   gateway::stop_limit_text(context.sessions->stop_limit())));
    }
    audit(context, "bot.stop", bot_id, "会话停止");
    co_return reply_ok("已停止").take();
  }
  if (action == "start") {
    std::expected<void, std::string> started;
    {
      // The bot is looked up and its session started under the change lock (the start does
      // not wait): a delete that has begun is waited for, and one that comes later stops it.
      auto change = context.bots->lock_for_change();
      auto bot = clone_bot_config(*context.bots, bot_id);
      if (!bot) co_return not_configured(bot_id);
      started = start_bot_session(context, *bot);
    }
    if (!started) co_return refuse(std::move(started.error()));
    audit(context, "bot.start", bot_id, "会话启动");
    co_return reply_ok("已启动").take();
  }
  co_return refuse(fmt::format("未知动作: {}（start/stop）", action));
}

asio::awaitable<json> check_qq_credential(const AdminContext& context, QqCredentialCheckBody body) {
  const std::string app_id(core::trim_unicode_space(body.bot_id));
  const std::string app_secret(core::trim_unicode_space(body.app_secret));
  if (app_id.empty()) co_return refuse("QQ AppID 不能为空");
  if (app_secret.empty()) co_return refuse("QQ AppSecret 不能为空");

  auto checked =
      co_await run_blocking(context, [&tokens = *context.token_store, &app_id, &app_secret] {
        return tokens.check_credentials(app_id, app_secret);
      });
  if (checked) co_return reply_ok("QQ 凭证验证成功").take();
  if (pair_refused(checked.error().message)) {
    co_return refuse("QQ AppID 或 AppSecret 无效，请检查后重试");
  }
  // The wizard's answer stays general; the cause goes to the log, without the secret even where
  // a reply repeated it.
  std::string cause = checked.error().message;
  for (auto at = cause.find(app_secret); at != std::string::npos; at = cause.find(app_secret, at)) {
    cause.replace(at, app_secret.size(), "***");
  }
  log::warn(kTarget, "QQ 凭证验证失败: " + cause,
            {{"address", context.token_store->token_url()}, core::bot_field(app_id)});
  co_return refuse("暂时无法验证 QQ 凭证，请检查网络连接后重试");
}

}  // namespace velkor::admin
