// Messaging requests of apps and their results, in the terms of the OpenAPI client.
//
// These mirror the app interface's request messages field for field (absent scalar fields
// read as their defaults); the app host fills them from the decoded requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qqapi/error.h"

namespace velkor::qqapi {

enum class MessageScene : std::uint8_t { kC2c = 0, kGroup = 1, kChannel = 2, kDirect = 3 };

// "c2c", "group", "channel" or "direct", as written into the message log.
std::string_view scene_text(MessageScene scene);

// Where a message goes: a user's openid, a group openid, a channel id or the guild id of a
// direct-message session.
struct SendTarget {
  MessageScene scene = MessageScene::kC2c;
  std::string id;

  friend bool operator==(const SendTarget&, const SendTarget&) = default;
};

// The target of a request, one of its scenes (monostate: none given).
struct UserTarget {
  std::string user_openid;
};
struct GroupTarget {
  std::string group_openid;
};
struct ChannelTarget {
  std::string guild_id;
  std::string channel_id;
  bool direct = false;  // the direct-message session of the guild, addressed by guild_id
};
using Target = std::variant<std::monostate, UserTarget, GroupTarget, ChannelTarget>;

struct TemplateParam {
  std::string key;
  std::vector<std::string> values;
};
struct Markdown {
  std::string content;
  std::string template_id;
  std::vector<TemplateParam> params;
  bool force_verify_image_resource = false;
};

struct ArkObj;
struct ArkKv {
  std::string key;
  std::string value;
  std::vector<ArkObj> obj;
};
struct ArkObj {
  std::vector<ArkKv> obj_kv;
};
struct Ark {
  std::int64_t template_id = 0;
  std::vector<ArkKv> kv;
};

struct EmbedField {
  std::string name;
};
struct Embed {
  std::string title;
  std::string prompt;
  std::string thumbnail_url;
  std::vector<EmbedField> fields;
};

struct MediaAttachment {
  std::string file_info;  // as returned by a media upload
};

struct TextBody {
  std::string text;
};
// The body of a message, one of five kinds (monostate: none given).
using MessageBody = std::variant<std::monostate, TextBody, Markdown, Ark, Embed, MediaAttachment>;

struct ButtonRender {
  std::string label;
  std::string visited_label;
  std::int32_t style = 0;
};
struct ButtonPermission {
  std::int32_t type = 0;
  std::vector<std::string> user_ids;
  std::vector<std::string> role_ids;
};
struct ButtonAction {
  std::int32_t type = 0;
  std::optional<ButtonPermission> permission;
  std::string data;
  bool reply = false;
  bool enter = false;
  std::string unsupport_tips;
};
struct Button {
  std::string id;
  std::optional<ButtonRender> render;
  std::optional<ButtonAction> action;
};
struct KeyboardRow {
  std::vector<Button> buttons;
};
struct Keyboard {
  std::string template_id;
  std::vector<KeyboardRow> rows;
};

struct MessageReference {
  std::string message_id;
};

struct SendMessageRequest {
  std::string bot_id;
  Target target;
  MessageBody body;
  std::optional<Keyboard> keyboard;
  std::optional<MessageReference> reference;
  std::string msg_id;    // passive reply to this message
  std::string event_id;  // passive reply to this event
};

struct StreamSendMessageRequest {
  std::string bot_id;
  Target target;
  std::int32_t index = 0;
  std::string content_type;
  std::string content;
  std::string input_mode;
  std::int32_t input_state = 0;
  std::string stream_msg_id;
  std::string msg_id;
  std::string event_id;
  bool is_wakeup = false;
};

struct UploadMediaRequest {
  std::string bot_id;
  Target target;
  std::int32_t file_type = 0;  // 1 image, 2 video, 3 voice, 4 file
  std::string url;
  std::string file_data;  // raw bytes
  std::string filename;
};

struct RecallMessageRequest {
  std::string bot_id;
  Target target;
  std::string message_id;
};

// The passive-reply sequence number that goes with a msg_id.
using MsgSeq = std::optional<std::int64_t>;

struct SendResult {
  std::string message_id;
  std::int64_t timestamp = 0;
  std::string ref_idx;
  std::string audit_id;
  bool audit_pending = false;

  friend bool operator==(const SendResult&, const SendResult&) = default;
};

struct StreamResult {
  std::string message_id;
  std::int32_t index = 0;
  std::int64_t timestamp = 0;
  std::int64_t remain_msg_len = 0;

  friend bool operator==(const StreamResult&, const StreamResult&) = default;
};

struct UploadMediaResult {
  std::string file_uuid;
  std::int64_t ttl = 0;
  std::string file_info;

  friend bool operator==(const UploadMediaResult&, const UploadMediaResult&) = default;
};

// The scene and id of a request's target: a user openid is c2c, a group openid is group, a
// channel target is direct (with its guild id) when its flag is set, else channel (with its
// channel id). No target gives error 1004 "缺少发送目标". Ids are taken as they are.
ApiResult<SendTarget> resolve_send_target(const Target& target);

}  // namespace velkor::qqapi
