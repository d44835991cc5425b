/*
 * Handles each item of the gateway event channel to the end on the calling thread. A dispatch is
 * first checked against the duplicate filter, then its type is looked up, and only a known type is
 * converted into an AppEvent. The event's reply credential is registered, interactions of types 11
 * and 12 get an acknowledgement, the inbound log row (or audit result) is written, the "EVENT "
 * line is logged, and only then is the event moved onto the broadcast. Profile fetches and
 * acknowledgements go to SideTasks, so the handler never waits on the platform. sweep clears what
 * expired in the shared tables and the store.
 */
#include "pipeline/pipeline.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/mask.h"
#include "core/saturating.h"
#include "gateway/session_types.h"
#include "pipeline/ack.h"
#include "pipeline/convert.h"
#include "pipeline/duplicate_filter.h"
#include "pipeline/event_fields.h"
#include "pipeline/event_kind.h"
#include "pipeline/event_line.h"
#include "pipeline/profile.h"
#include "pipeline/reply_credentials.h"
#include "pipeline/side_tasks.h"
#include "proto/app.pb.h"
#include "qqapi/client.h"
#include "store/message_log.h"
#include "store/store.h"

namespace velkor::pipeline {

namespace {

namespace v2 = ::velkor::app::v2;

constexpr std::string_view kTarget = "velkor_pipeline";

// Turns an empty id into no value, so the log row stores NULL rather than an empty string (an
// audit result with empty audit_id and message_id gives NULL, NULL).
std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The message id of a message event; empty for other payloads.
const std::string& message_id_of(const v2::AppEvent& event) {
  // A function-local static, because the result is returned by reference and must outlive the
  // call.
  static const std::string kNone;
  switch (event.payload_case()) {
    case v2::AppEvent::kGroupMessageEvent:
      return event.group_message_event().message_id();
    case v2::AppEvent::kC2CMessageEvent:
      return event.c2c_message_event().message_id();
    case v2::AppEvent::kChannelMessageEvent:
      return event.channel_message_event().message_id();
    default:
      return kNone;
  }
}

// Event-class credentials are keyed by the gateway event id, the others by the message id. When
// the chosen key is empty, nothing is registered. A later event with the same key puts a fresh
// entry in its place. For C2C_MESSAGE_CREATE at now = T with message id M1, the entry is M1 → {T +
// 3,600,000, next_seq 1, 4 uses}.
void register_credential(Pipeline& pipeline, const EventKind& kind, std::string_view bot_id,
                         std::string_view id, const v2::AppEvent& event, std::int64_t now) {
  if (kind.credential == CredentialClass::kNone) return;
  const std::string_view key_id =
      kind.credential == CredentialClass::kEvent ? id : std::string_view(message_id_of(event));
  if (key_id.empty()) return;
  const auto terms = credential_terms(kind.credential);
  // saturating_add keeps a lifetime added near the top of int64 from wrapping into the past.
  pipeline.reply_credentials().put(
      bot_id, key_id,
      ReplyCredential{.expires_at = core::saturating_add(now, terms.lifetime_ms),
                      .next_seq = 1,
                      .uses = terms.uses});
}

// An audit result goes through apply_audit_result, which also settles the outbound row carrying
// that audit id. Every other event becomes one "in"/"received" row whose correlation id is its
// message id.
void write_message_log(Pipeline& pipeline, const EventKind& kind, std::string_view bot_id,
                       std::string_view t, const v2::AppEvent& event, const std::string& target) {
  store::MessageLogEntry entry{
      .bot_id = std::string(bot_id),
      .scene = std::string(kind.scene),
      .target = target,
      .detail = std::string(t),
      .direction = store::kDirectionIn,
      .status = store::kStatusReceived,
  };
  if (event.has_message_audit_event()) {
    const auto& audit = event.message_audit_event();
    entry.correlation_id = unless_empty(audit.message_id());
    entry.audit_id = unless_empty(audit.audit_id());
    // The event is still logged and published. A row the journal refuses is said by the store
    // with its count; any other failure to record the result is said here, once per result
    // (audit results are few).
    const auto applied =
        store::apply_audit_result(pipeline.store(), entry, kind.type == v2::MESSAGE_AUDIT_PASS);
    // Journal refusals are left out here because the store logs them itself with a count. Any
    // other failure is logged at ERROR, and the event is still published.
    if (!applied && applied.error().kind != store::StoreError::Kind::kJournal) {
      log::error(kTarget, "消息审核结果未能写入消息日志",
                 {core::bot_field(bot_id), {"audit_id", audit.audit_id()},
                  {"error", applied.error().to_string()}});
    }
    // Returns so that an audit result never also gets the plain record_message row.
    return;
  }
  entry.correlation_id = unless_empty(message_id_of(event));
  // A row the journal refuses is logged by the store (one line a minute at most, with the
  // count): the event is still logged and published.
  (void)store::record_message(pipeline.store(), entry);
}

}  // namespace

// The duplicate filter belongs to this pipeline alone. The store, client and credential table come
// in shared with the rest of the host.
Pipeline::Pipeline(PipelineDeps deps, std::shared_ptr<SideTasks> side_tasks)
    : deps_(std::move(deps)),
      seen_events_(std::make_unique<DuplicateFilter>()),
      side_tasks_(std::move(side_tasks)) {}

Pipeline::~Pipeline() = default;

void Pipeline::start_profile_fetch(std::string_view bot_id, std::string_view ready_username) {
  // The lambda copies the shared_ptrs and the strings. A queued fetch thus keeps the client and
  // store alive and never reads the caller's string_views after this returns.
  side_tasks_->post_profile_fetch(
      [client = deps_.client, store = deps_.store, bot = std::string(bot_id),
       name = std::string(ready_username)] { fetch_bot_profile(*client, *store, bot, name); });
}

void Pipeline::start_interaction_ack(std::string_view bot_id, std::string_view interaction_id) {
  // Captured by value for the same reason as the profile fetch: the task may run after the
  // caller's views are gone.
  side_tasks_->post_interaction_ack(
      [client = deps_.client, bot = std::string(bot_id), id = std::string(interaction_id)] {
        ack_interaction(*client, bot, id);
      });
}

void Pipeline::wait_for_side_tasks() { side_tasks_->join(); }

void Pipeline::stop_side_tasks() { side_tasks_->stop(); }

void handle_gateway_event(Pipeline& pipeline, std::string_view bot_id, std::string_view t,
                          std::string_view id, const Json& d) {
  // Read once, so the duplicate check, the conversion and the credential's expiry all use the same
  // instant.
  const auto now = pipeline.clock().now_ms();

  // The check comes before the type lookup, so an unrecognised type is remembered too and its
  // repeat is dropped silently. An empty id skips the filter, so such events are never duplicates.
  if (!id.empty() && !pipeline.seen_events().first_sighting(bot_id, id, now)) {
    log::debug(kTarget, "重复事件已去重", {core::bot_field(bot_id), {"id", id}});
    return;
  }
  const auto kind = find_event_kind(t);
  if (!kind) {
    log::debug(kTarget, "未识别事件类型，跳过", {core::bot_field(bot_id), {"t", t}});
    return;
  }

  auto event = convert_event(*kind, bot_id, id, d, now);
  const auto target = event_target(event);
  // Registration comes before the event is moved onto the broadcast at the end. A credential
  // lookup prompted by the published event therefore already finds it.
  register_credential(pipeline, *kind, bot_id, id, event, now);
  if (event.has_interaction_event()) {
    const auto& interaction = event.interaction_event();
    // Only types 11 and 12 are acknowledged. An interaction without an id is still acknowledged,
    // with an empty id.
    if (interaction.type() == 11 || interaction.type() == 12) {
      pipeline.start_interaction_ack(bot_id, interaction.interaction_id());
    }
  }
  write_message_log(pipeline, *kind, bot_id, t, event, target);

  // The check spares building the JSON line when INFO is filtered out for this target.
  if (log::enabled(log::Level::kInfo, kTarget)) {
    log::info(kTarget,
              event_line(
                  {.bot_id = bot_id, .t = t, .id = id, .scene = kind->scene, .target = target}, d));
  }
  // Without a receiver nothing is sent and nothing is said.
  pipeline.events().send(std::move(event));
}

// A ready item whose data lacks a string user name passes an empty name. An item that is neither
// ready nor dispatch is ignored.
void handle_channel_item(Pipeline& pipeline, const gateway::GatewayEvent& item) {
  if (const auto* ready = std::get_if<gateway::ReadyEvent>(&item.payload)) {
    const auto& name = member(member(ready->d, "user"), "username");
    pipeline.start_profile_fetch(item.bot_id,
                                 name.is_string() ? name.get_ref<const std::string&>() : "");
  } else if (const auto* dispatch = std::get_if<gateway::DispatchEvent>(&item.payload)) {
    handle_gateway_event(pipeline, item.bot_id, dispatch->t, dispatch->id, dispatch->d);
  }
}

// One timestamp for both tables. An app_kv purge failure is dropped, so the sweep never stops on
// it.
void sweep(Pipeline& pipeline) {
  const auto now = pipeline.clock().now_ms();
  pipeline.reply_credentials().sweep(now);
  pipeline.seen_events().sweep(now);
  (void)store::purge_expired_kv(pipeline.store());
}

}  // namespace velkor::pipeline
