/*
 * Builds the JSON body of a message send from a SendMessageRequest, without sending anything.
 * build_message_body handles the one alternative the request's body variant holds. It passes
 * markdown, embed and keyboard parts to local helpers and converts ark key-value lists with the
 * recursive ark_kv_to_json. The scene decides whether "msg_type" is written and whether media is
 * accepted. Reply fields ("message_reference", then "msg_id" with "msg_seq" or "event_id") are
 * added after the body part, and the result is either the object or a bad-request error.
 */
#include "qqapi/body.h"

namespace velkor::qqapi {

using nlohmann::json;

namespace {

// A non-empty template id switches markdown to template mode, where "custom_template_id" and
// "params" replace "content", so content is then ignored. For example, template "t1" with one
// param {key "k", values ["a"]} gives
// {"custom_template_id":"t1","params":[{"key":"k","values":["a"]}]}.
json markdown_json(const Markdown& md) {
  json out = json::object();
  if (!md.template_id.empty()) {
    json params = json::array();
    for (const auto& p : md.params) params.push_back({{"key", p.key}, {"values", p.values}});
    out["custom_template_id"] = md.template_id;
    out["params"] = std::move(params);
  } else {
    out["content"] = md.content;
  }
  // The key is written only when the flag is true; false leaves it out rather than writing false.
  if (md.force_verify_image_resource) out["force_verify_image_resource"] = true;
  return out;
}

// Title, prompt and fields are always written, even when empty, and each field contributes only
// its name. "thumbnail" appears only with a non-empty URL.
json embed_json(const Embed& embed) {
  json fields = json::array();
  for (const auto& f : embed.fields) fields.push_back({{"name", f.name}});
  json out = {{"title", embed.title}, {"prompt", embed.prompt}, {"fields", std::move(fields)}};
  if (!embed.thumbnail_url.empty()) out["thumbnail"] = {{"url", embed.thumbnail_url}};
  return out;
}

// A missing render or action is replaced by a static default, so every button carries the full
// render_data and action shape. The default action differs from a default-constructed one only in
// its type.
json button_json(const Button& button) {
  static const ButtonRender kNoRender;
  static const ButtonAction kNoAction = [] {
    ButtonAction a;
    a.type = 2;
    return a;
  }();
  const ButtonRender& render = button.render ? *button.render : kNoRender;
  const ButtonAction& action = button.action ? *button.action : kNoAction;
  // This permission is used when the action has none; an action's own permission replaces it
  // whole.
  json permission = {
      {"type", 2}, {"specify_user_ids", json::array()}, {"specify_role_ids", json::array()}};
  if (action.permission) {
    permission = {{"type", action.permission->type},
                  {"specify_user_ids", action.permission->user_ids},
                  {"specify_role_ids", action.permission->role_ids}};
  }
  return {
      {"id", button.id},
      {"render_data",
       {{"label", render.label}, {"visited_label", render.visited_label}, {"style", render.style}}},
      {"action",
       {{"type", action.type},
        {"permission", std::move(permission)},
        {"data", action.data},
        {"reply", action.reply},
        {"enter", action.enter},
        {"unsupport_tips", action.unsupport_tips}}}};
}

// A keyboard template id wins: the output is just {"id": ...} and any rows are dropped. Otherwise
// the output nests as {"content":{"rows":[{"buttons":[...]}]}}, and an empty row stays as an empty
// buttons array.
json keyboard_json(const Keyboard& keyboard) {
  if (!keyboard.template_id.empty()) return {{"id", keyboard.template_id}};
  json rows = json::array();
  for (const auto& row : keyboard.rows) {
    json buttons = json::array();
    for (const auto& b : row.buttons) buttons.push_back(button_json(b));
    rows.push_back({{"buttons", std::move(buttons)}});
  }
  return {{"content", {{"rows", std::move(rows)}}}};
}

}  // namespace

// Each obj entry's obj_kv goes through this same function, so the output nests as deep as the
// input does. An entry with an empty obj list gets no "obj" key.
json ark_kv_to_json(const std::vector<ArkKv>& kv) {
  json out = json::array();
  for (const auto& entry : kv) {
    json item = {{"key", entry.key}, {"value", entry.value}};
    if (!entry.obj.empty()) {
      json objs = json::array();
      for (const auto& o : entry.obj) objs.push_back({{"obj_kv", ark_kv_to_json(o.obj_kv)}});
      item["obj"] = std::move(objs);
    }
    out.push_back(std::move(item));
  }
  return out;
}

ApiResult<json> build_message_body(const SendMessageRequest& request, MessageScene scene,
                                   MsgSeq seq) {
  // Only single and group chats get "msg_type" and accept media; channels and direct messages do
  // not.
  const bool chat = scene == MessageScene::kC2c || scene == MessageScene::kGroup;
  json body = json::object();
  // kind writes msg_type only in chat scenes, so each branch can call it unconditionally.
  auto kind = [&](int msg_type) {
    if (chat) body["msg_type"] = msg_type;
  };

  if (const auto* text = std::get_if<TextBody>(&request.body)) {
    kind(0);
    body["content"] = text->text;
  } else if (const auto* md = std::get_if<Markdown>(&request.body)) {
    kind(2);
    body["markdown"] = markdown_json(*md);
    // A keyboard is attached only in this branch; a keyboard on any other body kind is dropped
    // without error.
    if (request.keyboard) body["keyboard"] = keyboard_json(*request.keyboard);
  } else if (const auto* ark = std::get_if<Ark>(&request.body)) {
    kind(3);
    body["ark"] = {{"template_id", ark->template_id}, {"kv", ark_kv_to_json(ark->kv)}};
  } else if (const auto* embed = std::get_if<Embed>(&request.body)) {
    kind(4);
    body["embed"] = embed_json(*embed);
  } else if (const auto* media = std::get_if<MediaAttachment>(&request.body)) {
    // Media in a non-chat scene is refused before anything is written.
    if (!chat) {
      return std::unexpected(framework_api_error(
          kErrBadRequest,
          "频道场景富媒体请使用 image/file_image 直传（media.file_info 仅单聊/群聊有效）"));
    }
    kind(7);
    body["media"] = {{"file_info", media->file_info}};
    body["content"] = " ";
  } else {
    // This is reached when the body holds none of the five handled alternatives.
    return std::unexpected(framework_api_error(kErrBadRequest, "缺少消息体"));
  }

  // A reference whose message id is empty is treated as no reference.
  if (request.reference && !request.reference->message_id.empty()) {
    body["message_reference"] = {{"message_id", request.reference->message_id}};
  }
  // msg_id takes precedence, and event_id is used only when msg_id is empty. msg_seq needs msg_id,
  // a chat scene and an engaged seq. For example, a group with msg_id "m" and seq 3 gives msg_id
  // "m" and msg_seq 3, while the same in a channel gives msg_id only.
  if (!request.msg_id.empty()) {
    body["msg_id"] = request.msg_id;
    if (chat && seq) body["msg_seq"] = *seq;
  } else if (!request.event_id.empty()) {
    body["event_id"] = request.event_id;
  }
  return body;
}

}  // namespace velkor::qqapi
