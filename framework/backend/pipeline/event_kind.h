// The platform event types the pipeline accepts, with what each becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/app.pb.h"

namespace velkor::pipeline {

// Which passive-reply credential an event registers (lifetime and uses), and under which id.
enum class CredentialClass : std::uint8_t {
  kGroup,    // group messages: keyed by message id, 300000 ms, 5 uses
  kC2c,      // direct user messages: keyed by message id, 3600000 ms, 4 uses
  kChannel,  // guild channel and direct messages: keyed by message id, 300000 ms, 100 uses
  kEvent,    // interactions, notices, join requests: keyed by event id, 300000 ms, 5 uses
  kNone,     // audit results register nothing
};

struct CredentialTerms {
  std::int64_t lifetime_ms = 0;
  std::int32_t uses = 0;
};

// Lifetime and uses of a class; {0, 0} for None.
CredentialTerms credential_terms(CredentialClass cls);

struct EventKind {
  std::string_view platform_type;  // the dispatch's "t"
  app::v2::EventType type;
  std::string_view scene;  // scene of the message-log row and the "EVENT " line
  CredentialClass credential;
};

// The kind of platform type `t` (compared whole and case-sensitively); none when the pipeline
// does not handle it.
std::optional<EventKind> find_event_kind(std::string_view t);

}  // namespace velkor::pipeline
