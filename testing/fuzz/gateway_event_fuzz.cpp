// A gateway dispatch as the pipeline handles it: the frame is read, its data converted into
// the event apps receive, and the "EVENT " log line written. The event must encode and read
// back whole, the content's mention removal must give what one replacement pass per tag gives,
// and the line must be one JSON object holding the data (or its cut text).
#include <cstdint>
#include <string>

#include "core/json/json_write.h"
#include "core/utf8.h"
#include "gateway/payload.h"
#include "pipeline/convert.h"
#include "pipeline/event_kind.h"
#include "pipeline/event_line.h"
#include "pipeline/mentions.h"
#include "proto/codec.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

using namespace velkor;
using pipeline::Json;
using pipeline::member;

// Every platform type the pipeline handles: a frame whose "t" is none of them is converted as
// the one its first byte picks, so that every conversion sees every kind of data.
constexpr std::string_view kTypes[] = {
    "C2C_MESSAGE_CREATE",  "GROUP_AT_MESSAGE_CREATE", "GROUP_MESSAGE_CREATE", "AT_MESSAGE_CREATE",
    "MESSAGE_CREATE",      "DIRECT_MESSAGE_CREATE",   "INTERACTION_CREATE",   "FRIEND_ADD",
    "FRIEND_DEL",          "C2C_MSG_RECEIVE",         "C2C_MSG_REJECT",       "GROUP_ADD_ROBOT",
    "GROUP_DEL_ROBOT",     "GROUP_MSG_RECEIVE",       "GROUP_MSG_REJECT",     "GROUP_MEMBER_ADD",
    "GROUP_MEMBER_REMOVE", "MESSAGE_AUDIT_PASS",      "MESSAGE_AUDIT_REJECT", "GROUP_JOIN_REQUEST"};

fuzz::Reach converted("a frame converted into an event");
fuzz::Reach stripped("a content's self mentions removed");

// The bot's tags of the data, in removal order (each self mention's "id" then "member_openid",
// six forms each).
std::vector<std::string> self_tags(const Json& d) {
  std::vector<std::string> tags;
  const auto& mentions = member(d, "mentions");
  if (!mentions.is_array()) return tags;
  for (const auto& mention : mentions) {
    if (member(mention, "is_you") != true && member(mention, "bot") != true) continue;
    for (const auto key : {"id", "member_openid"}) {
      const auto& id = member(mention, key);
      if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
      const std::string& s = id.get_ref<const std::string&>();
      for (const auto& tag :
           {"<@!" + s + ">", "<@" + s + ">", "<qqbot-at-user id=\"" + s + "\" />",
            "<qqbot-at-user id=\"" + s + "\"/>", "<qqbot-at-user id='" + s + "' />",
            "<qqbot-at-user id='" + s + "'/>"}) {
        tags.push_back(tag);
      }
    }
  }
  return tags;
}

// The removal in its plainest form: one pass over the whole text per tag, then the leading
// tags and the white space as the removal without mentions takes them.
std::string one_pass_per_tag(std::string text, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, from)) {
      out.append(text, from, at - from).append(" ");
      from = at + tag.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return pipeline::strip_self_mentions(text, Json::object());
}

void check_content(const std::string& content, const Json& d) {
  const auto tags = self_tags(d);
  const auto removed = pipeline::strip_self_mentions(content, d);
  if (!core::is_valid_utf8(removed)) fuzz::fail("mention removal gave non-UTF-8");
  if (!tags.empty() && removed != content) stripped();
  // The plain form costs a pass over the text per tag: compared while that stays small.
  if (tags.size() * (content.size() + 1) <= (std::size_t{1} << 24) &&
      removed != one_pass_per_tag(content, tags)) {
    fuzz::fail("mention removal differs from one pass per tag");
  }
}

void check_line(const pipeline::EventKind& kind, const std::string& id, const Json& d,
                const std::string& target) {
  const auto line = pipeline::event_line(
      {.bot_id = "B", .t = kind.platform_type, .id = id, .scene = kind.scene, .target = target}, d);
  if (!line.starts_with("EVENT ")) fuzz::fail("an event line without its word");
  const auto object = Json::parse(line.substr(6), nullptr, false);
  if (!object.is_object() || object.size() != 9) fuzz::fail("an event line that is not its object");
  if (object.at("id") != id || object.at("target") != target)
    fuzz::fail("an event line's facts differ");
  // The data as the line writes it: the JSON library's compact text, with DEL, the C1 controls
  // and the bidirectional formatting characters escaped.
  std::string text;
  core::append_log_json(text, d);
  const auto& raw = object.at("raw");
  if (text.size() <= pipeline::kRawPayloadLimit) {
    if (raw != d) fuzz::fail("an event line's data differs from the data");
  } else if (!raw.is_string() ||
             !raw.get_ref<const std::string&>().starts_with(core::utf8_prefix(text, 4096))) {
    fuzz::fail("an event line's cut data is not the start of the data");
  }
}

}  // namespace

// A gateway frame is at most the connection's read limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, velkor::gateway::kMaxFrameBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = gateway::parse_raw_payload(fuzz::as_text(data, size));
  if (!payload) return 0;
  const std::string t = payload->t.value_or("");
  const std::string id = payload->id.value_or("");
  auto kind = pipeline::find_event_kind(t);
  if (!kind) kind = pipeline::find_event_kind(kTypes[size == 0 ? 0 : data[0] % std::size(kTypes)]);
  if (!kind) fuzz::fail("a platform type the pipeline does not know");

  const Json& d = payload->d;
  const auto event = pipeline::convert_event(*kind, "B", id, d, 1);
  converted();
  const auto target = pipeline::event_target(event);
  if (!core::is_valid_utf8(target)) fuzz::fail("an event target that is not UTF-8");

  // What apps receive must read back as it was sent (texts that are not UTF-8 do not).
  auto bytes = proto::encode(event);
  if (!bytes) fuzz::fail("an event does not encode");
  auto again = proto::decode<app::v2::AppEvent>(*bytes);
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().c_str());
    fuzz::fail("an encoded event does not read back");
  }
  if (again->SerializeAsString() != event.SerializeAsString())
    fuzz::fail("an encoded event reads back different");

  if (const auto& content = member(d, "content"); content.is_string())
    check_content(content.get_ref<const std::string&>(), d);
  check_line(*kind, id, d, target);
  return 0;
}
