/*
 * Translates decoded app-interface protobuf messages into the qqapi request structs, and qqapi
 * results back into protobuf. Each to_qqapi copies scalar fields as they are and maps every oneof
 * (target scene, message body) to the matching std::variant alternative, with std::monostate when
 * it is unset. Nested repeated messages such as ark entries, markdown params and keyboard rows are
 * rebuilt one element at a time. Optional sub-messages are converted only when their has_*
 * accessor reports them present, so an absent keyboard, reference, button render, action or
 * permission stays nullopt.
 */
#include "host_calls/ffi_convert.h"

namespace velkor::host_calls {
namespace {

namespace v2 = ::velkor::app::v2;

// Copies a repeated string field into a plain vector, keeping the order.
std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

// Recursive: each obj's obj_kv entries go through this same function, so the output has the same
// nesting depth as the input.
qqapi::ArkKv to_qqapi(const v2::ArkKv& kv) {
  qqapi::ArkKv out{kv.key(), kv.value(), {}};
  for (const auto& obj : kv.obj()) {
    qqapi::ArkObj o;
    for (const auto& inner : obj.obj_kv()) o.obj_kv.push_back(to_qqapi(inner));
    out.obj.push_back(std::move(o));
  }
  return out;
}

// A request with no body maps to std::monostate; it is not refused here.
qqapi::MessageBody body_of(const v2::SendMessageRequest& request) {
  switch (request.body_case()) {
    case v2::SendMessageRequest::kText:
      return qqapi::TextBody{request.text()};
    case v2::SendMessageRequest::kMarkdown: {
      const auto& md = request.markdown();
      // The params slot starts empty and is filled afterwards, one key with its values list per
      // entry.
      qqapi::Markdown out{md.content(), md.template_id(), {}, md.force_verify_image_resource()};
      for (const auto& p : md.params()) out.params.push_back({p.key(), strings(p.values())});
      return out;
    }
    case v2::SendMessageRequest::kArk: {
      qqapi::Ark out{request.ark().template_id(), {}};
      for (const auto& kv : request.ark().kv()) out.kv.push_back(to_qqapi(kv));
      return out;
    }
    case v2::SendMessageRequest::kEmbed: {
      const auto& e = request.embed();
      qqapi::Embed out{e.title(), e.prompt(), e.thumbnail_url(), {}};
      // Only the name of each embed field is carried over.
      for (const auto& f : e.fields()) out.fields.push_back({f.name()});
      return out;
    }
    case v2::SendMessageRequest::kMedia:
      return qqapi::MediaAttachment{request.media().file_info()};
    case v2::SendMessageRequest::BODY_NOT_SET:
      break;
  }
  return std::monostate{};
}

qqapi::Keyboard keyboard_of(const v2::Keyboard& keyboard) {
  qqapi::Keyboard out{keyboard.template_id(), {}};
  for (const auto& row : keyboard.rows()) {
    qqapi::KeyboardRow r;
    for (const auto& b : row.buttons()) {
      // Render and action start as nullopt and are set only when the proto marks them present, so
      // an absent sub-message is not sent as an empty object.
      qqapi::Button button{b.id(), std::nullopt, std::nullopt};
      if (b.has_render()) {
        button.render =
            qqapi::ButtonRender{b.render().label(), b.render().visited_label(), b.render().style()};
      }
      if (b.has_action()) {
        const auto& a = b.action();
        // Permission starts as nullopt and is filled only by the has_permission branch below.
        qqapi::ButtonAction action{a.type(),  std::nullopt, a.data(),
                                   a.reply(), a.enter(),    a.unsupport_tips()};
        if (a.has_permission()) {
          action.permission =
              qqapi::ButtonPermission{a.permission().type(), strings(a.permission().user_ids()),
                                      strings(a.permission().role_ids())};
        }
        button.action = std::move(action);
      }
      r.buttons.push_back(std::move(button));
    }
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The caller passes has_target because the proto getter returns a default instance when the target
// is absent; an absent target and a target with no scene set both give std::monostate.
qqapi::Target to_qqapi(const v2::Target& target, bool present) {
  if (!present) return std::monostate{};
  switch (target.scene_case()) {
    case v2::Target::kUserOpenid:
      return qqapi::UserTarget{target.user_openid()};
    case v2::Target::kGroupOpenid:
      return qqapi::GroupTarget{target.group_openid()};
    case v2::Target::kChannel:
      return qqapi::ChannelTarget{target.channel().guild_id(), target.channel().channel_id(),
                                  target.channel().direct()};
    case v2::Target::SCENE_NOT_SET:
      break;
  }
  return std::monostate{};
}

// msg_id and event_id are copied as they are, empty when unset; check_reply_credential treats an
// empty id as not given.
qqapi::SendMessageRequest to_qqapi(const v2::SendMessageRequest& request) {
  qqapi::SendMessageRequest out;
  out.bot_id = request.bot_id();
  out.target = to_qqapi(request.target(), request.has_target());
  out.body = body_of(request);
  if (request.has_keyboard()) out.keyboard = keyboard_of(request.keyboard());
  if (request.has_reference()) {
    out.reference = qqapi::MessageReference{request.reference().message_id()};
  }
  out.msg_id = request.msg_id();
  out.event_id = request.event_id();
  return out;
}

qqapi::StreamSendMessageRequest to_qqapi(const v2::StreamSendMessageRequest& request) {
  qqapi::StreamSendMessageRequest out;
  out.bot_id = request.bot_id();
  out.target = to_qqapi(request.target(), request.has_target());
  out.index = request.index();
  out.content_type = request.content_type();
  out.content = request.content();
  out.input_mode = request.input_mode();
  out.input_state = request.input_state();
  out.stream_msg_id = request.stream_msg_id();
  out.msg_id = request.msg_id();
  out.event_id = request.event_id();
  out.is_wakeup = request.is_wakeup();
  return out;
}

qqapi::UploadMediaRequest to_qqapi(const v2::UploadMediaRequest& request) {
  qqapi::UploadMediaRequest out;
  out.bot_id = request.bot_id();
  out.target = to_qqapi(request.target(), request.has_target());
  out.file_type = request.file_type();
  out.url = request.url();
  out.file_data = request.file_data();
  out.filename = request.filename();
  return out;
}

qqapi::RecallMessageRequest to_qqapi(const v2::RecallMessageRequest& request) {
  return {request.bot_id(), to_qqapi(request.target(), request.has_target()), request.message_id()};
}

// Copies each result field one to one, with no conversion.
v2::SendResult to_proto(const qqapi::SendResult& result) {
  v2::SendResult out;
  out.set_message_id(result.message_id);
  out.set_timestamp(result.timestamp);
  out.set_ref_idx(result.ref_idx);
  out.set_audit_id(result.audit_id);
  out.set_audit_pending(result.audit_pending);
  return out;
}

v2::StreamResult to_proto(const qqapi::StreamResult& result) {
  v2::StreamResult out;
  out.set_message_id(result.message_id);
  out.set_index(result.index);
  out.set_timestamp(result.timestamp);
  out.set_remain_msg_len(result.remain_msg_len);
  return out;
}

v2::UploadMediaResult to_proto(const qqapi::UploadMediaResult& result) {
  v2::UploadMediaResult out;
  out.set_file_uuid(result.file_uuid);
  out.set_ttl(result.ttl);
  out.set_file_info(result.file_info);
  return out;
}

}  // namespace velkor::host_calls
