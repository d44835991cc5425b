#include "pipeline/event_kind.h"

#include <array>

namespace velkor::pipeline {

namespace {

namespace v2 = ::velkor::app::v2;
using enum CredentialClass;

constexpr std::array<EventKind, 20> kKinds = {{
    {"C2C_MESSAGE_CREATE", v2::C2C_MESSAGE_CREATE, "c2c", C2c},
    {"GROUP_AT_MESSAGE_CREATE", v2::GROUP_AT_MESSAGE_CREATE, "group", Group},
    {"GROUP_MESSAGE_CREATE", v2::GROUP_MESSAGE_CREATE, "group", Group},
    {"AT_MESSAGE_CREATE", v2::CHANNEL_AT_MESSAGE_CREATE, "channel", Channel},
    {"MESSAGE_CREATE", v2::CHANNEL_MESSAGE_CREATE, "channel", Channel},
    {"DIRECT_MESSAGE_CREATE", v2::DIRECT_MESSAGE_CREATE, "direct", Channel},
    {"INTERACTION_CREATE", v2::INTERACTION_CREATE, "interaction", Event},
    {"FRIEND_ADD", v2::FRIEND_ADD, "c2c", Event},
    {"FRIEND_DEL", v2::FRIEND_DEL, "c2c", Event},
    {"C2C_MSG_RECEIVE", v2::C2C_MSG_RECEIVE, "c2c", Event},
    {"C2C_MSG_REJECT", v2::C2C_MSG_REJECT, "c2c", Event},
    {"GROUP_ADD_ROBOT", v2::GROUP_ADD_ROBOT, "group", Event},
    {"GROUP_DEL_ROBOT", v2::GROUP_DEL_ROBOT, "group", Event},
    {"GROUP_MSG_RECEIVE", v2::GROUP_MSG_RECEIVE, "group", Event},
    {"GROUP_MSG_REJECT", v2::GROUP_MSG_REJECT, "group", Event},
    {"GROUP_MEMBER_ADD", v2::GROUP_MEMBER_ADD, "group", Event},
    {"GROUP_MEMBER_REMOVE", v2::GROUP_MEMBER_REMOVE, "group", Event},
    {"MESSAGE_AUDIT_PASS", v2::MESSAGE_AUDIT_PASS, "audit", None},
    {"MESSAGE_AUDIT_REJECT", v2::MESSAGE_AUDIT_REJECT, "audit", None},
    {"GROUP_JOIN_REQUEST", v2::GROUP_JOIN_REQUEST, "group", Event},
}};

}  // namespace

CredentialTerms credential_terms(CredentialClass cls) {
  switch (cls) {
    case Group:
      return {300'000, 5};
    case C2c:
      return {3'600'000, 4};
    case Channel:
      return {300'000, 100};
    case Event:
      return {300'000, 5};
    case None:
      break;
  }
  return {};
}

std::optional<EventKind> find_event_kind(std::string_view t) {
  for (const auto& kind : kKinds) {
    if (kind.platform_type == t) return kind;
  }
  return std::nullopt;
}

}  // namespace velkor::pipeline
