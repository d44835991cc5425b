// Helpers for routing an AppEvent to the apps that subscribe to it.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/app.pb.h"

namespace velkor::proto {

// The subscription name of an event type value, as in app manifests
// ("GROUP_AT_MESSAGE_CREATE", ...). A value outside the enum gives
// "EVENT_TYPE_UNSPECIFIED".
std::string_view event_type_name(std::int32_t type);

// The receiving bot of an event: bot_id of the payload member that is present;
// empty when the event has no payload.
std::string_view event_bot_id(const ::velkor::app::v2::AppEvent& event);

}  // namespace velkor::proto
