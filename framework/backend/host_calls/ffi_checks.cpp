/*
 * Implements the checks shared by several request kinds: whether a bot is bound to the calling
 * app, how one use of a passive-reply credential is taken, and which of credential or active quota
 * governs a send. check_reply_credential tries the msg_id credential first, then the event_id
 * credential, and only when both ids are empty resolves the target and counts one active send in
 * the quota table. Failures come back as FfiError values built with ffi_error or
 * ffi_error_from_api, never as exceptions.
 */
#include "host_calls/ffi_checks.h"

#include <fmt/format.h>

#include <limits>

#include "host/registry.h"
#include "host_calls/ffi_error.h"

namespace velkor::host_calls {

namespace v2 = ::velkor::app::v2;

std::expected<void, v2::FfiError> check_bot_assigned(const FfiContext& context,
                                                     std::string_view bot_id) {
  const auto& host = context.host;
  // A missing host or missing bindings lets every bot through; only present bindings can refuse,
  // through serves.
  if (!host || !host->bindings || host->bindings->serves(context.app_name, bot_id)) {
    return {};
  }
  return std::unexpected(
      ffi_error(kErrBotNotAssigned, fmt::format("机器人 {} 未装配到本应用", bot_id)));
}

std::optional<std::int64_t> consume_reply_credential(ReplyCredentials& credentials,
                                                     std::string_view bot_id, std::string_view id,
                                                     std::int64_t now) {
  auto seq = credentials.consume(bot_id, id, now);
  if (!seq) return std::nullopt;
  // The credential's sequence is unsigned, so a value above the int64 maximum is clamped to it
  // before the cast; for example 2^63 becomes 2^63 − 1 rather than wrapping negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(*seq > kMax ? kMax : *seq);
}

std::expected<qqapi::MsgSeq, v2::FfiError> check_reply_credential(
    ReplyCredentials& credentials, ActiveQuotaTable& quota,
    const qqapi::SendMessageRequest& request, std::int64_t now) {
  // msg_id takes precedence: when both ids are set, only the msg_id credential is consumed and the
  // event_id one stays untouched.
  if (!request.msg_id.empty()) {
    auto seq = consume_reply_credential(credentials, request.bot_id, request.msg_id, now);
    if (!seq)
      return std::unexpected(ffi_error(kErrReplyCredential, "被动凭证无效（过期/超次/不存在）"));
    return qqapi::MsgSeq(*seq);
  }
  if (!request.event_id.empty()) {
    auto seq = consume_reply_credential(credentials, request.bot_id, request.event_id, now);
    if (!seq) {
      return std::unexpected(
          ffi_error(kErrReplyCredential, "事件被动凭证无效（过期/超次/不存在）"));
    }
    return qqapi::MsgSeq(*seq);
  }
  auto target = qqapi::resolve_send_target(request.target);
  if (!target) return std::unexpected(ffi_error_from_api(target.error()));
  // The quota is counted only after the target resolves, so a request without a usable target uses
  // up no quota.
  if (!quota.try_count(request.bot_id, *target, now)) {
    return std::unexpected(ffi_error(kErrActiveQuota, "主动消息配额已满（稍后再试）"));
  }
  // An active send succeeds with a default MsgSeq, since no credential supplied a sequence.
  return qqapi::MsgSeq();
}

}  // namespace velkor::host_calls
