/*
 * Maps the platform's dispatch type names to entries of kKinds, and each credential class to its
 * terms. find_event_kind scans the 20 entries in order and returns a copy of the one whose name
 * equals the given type, or nothing. credential_terms is a switch over the class.
 */
#include "pipeline/event_kind.h"

#include <array>

namespace velkor::pipeline {

namespace {

namespace v2 = ::velkor::app::v2;
using enum CredentialClass;

// Names are unique and compared whole, so order only affects scan time. Direct messages take
// channel credentials. Friend, membership and receive or reject events take the kEvent class, and
// the two audit kinds take kNone.
constexpr std::array<EventKind, 20> kKinds = {{
    {"C2C_MESSAGE_CREATE", v2::C2C_MESSAGE_CREATE, "c2c", kC2c},
    {"GROUP_AT_MESSAGE_CREATE", v2::GROUP_AT_MESSAGE_CREATE, "group", kGroup},
    {"GROUP_MESSAGE_CREATE", v2::GROUP_MESSAGE_CREATE, "group", kGroup},
    {"AT_MESSAGE_CREATE", v2::CHANNEL_AT_MESSAGE_CREATE, "channel", kChannel},
    {"MESSAGE_CREATE", v2::CHANNEL_MESSAGE_CREATE, "channel", kChannel},
    {"DIRECT_MESSAGE_CREATE", v2::DIRECT_MESSAGE_CREATE, "direct", kChannel},
    {"INTERACTION_CREATE", v2::INTERACTION_CREATE, "interaction", kEvent},
    {"FRIEND_ADD", v2::FRIEND_ADD, "c2c", kEvent},
    {"FRIEND_DEL", v2::FRIEND_DEL, "c2c", kEvent},
    {"C2C_MSG_RECEIVE", v2::C2C_MSG_RECEIVE, "c2c", kEvent},
    {"C2C_MSG_REJECT", v2::C2C_MSG_REJECT, "c2c", kEvent},
    {"GROUP_ADD_ROBOT", v2::GROUP_ADD_ROBOT, "group", kEvent},
    {"GROUP_DEL_ROBOT", v2::GROUP_DEL_ROBOT, "group", kEvent},
    {"GROUP_MSG_RECEIVE", v2::GROUP_MSG_RECEIVE, "group", kEvent},
    {"GROUP_MSG_REJECT", v2::GROUP_MSG_REJECT, "group", kEvent},
    {"GROUP_MEMBER_ADD", v2::GROUP_MEMBER_ADD, "group", kEvent},
    {"GROUP_MEMBER_REMOVE", v2::GROUP_MEMBER_REMOVE, "group", kEvent},
    {"MESSAGE_AUDIT_PASS", v2::MESSAGE_AUDIT_PASS, "audit", kNone},
    {"MESSAGE_AUDIT_REJECT", v2::MESSAGE_AUDIT_REJECT, "audit", kNone},
    {"GROUP_JOIN_REQUEST", v2::GROUP_JOIN_REQUEST, "group", kEvent},
}};

}  // namespace

CredentialTerms credential_terms(CredentialClass cls) {
  switch (cls) {
    case kGroup:
      return {300'000, 5};
    case kC2c:
      return {3'600'000, 4};
    case kChannel:
      return {300'000, 100};
    case kEvent:
      return {300'000, 5};
    case kNone:
      break;
  }
  // kNone, and any value outside the enumerators, gets a default-constructed CredentialTerms.
  // kGroup and kEvent share the same terms.
  return {};
}

std::optional<EventKind> find_event_kind(std::string_view t) {
  for (const auto& kind : kKinds) {
    if (kind.platform_type == t) return kind;
  }
  return std::nullopt;
}

}  // namespace velkor::pipeline
