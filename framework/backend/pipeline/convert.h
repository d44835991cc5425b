// Conversion of a platform dispatch into the AppEvent that apps receive. Pure: conversion
// never fails, and a member that is missing or of another JSON type gives an empty text, 0,
// false or an empty list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pipeline/event_kind.h"
#include "pipeline/event_fields.h"
#include "proto/app.pb.h"

namespace velkor::pipeline {

// The sender of a message from d["author"]: id = the first non-empty text among `id_keys`;
// role = "admin" or "owner" when the first element of "roles" is the one-byte text "2" or
// "4", else the author's "role" text; bot = the author's "bot" is true.
app::v2::Sender extract_sender(const Json& d, std::initializer_list<std::string_view> id_keys);

// The most elements of one list that an event converts. The platform sends a handful; the
// elements past these counts are left out with a WARN, so that a frame full of tiny elements
// converts within a small multiple of its size.
inline constexpr std::size_t kMaxAttachments = 100;
inline constexpr std::size_t kMaxReviewQa = 100;

// One Attachment per element of d["attachments"], in order, the first kMaxAttachments of
// them; empty when it is not an array. Texts the element lacks are left unset.
google::protobuf::RepeatedPtrField<app::v2::Attachment> convert_attachments(const Json& d);

// One ReviewQa per element of `items` (an array), in order, the first kMaxReviewQa of them.
google::protobuf::RepeatedPtrField<app::v2::ReviewQa> convert_review_qa(const Json& items);

// The event for dispatch (`bot_id`, `id`, data `d`) of `kind`, stamped `ts`: id, type, ts
// and exactly one payload member, chosen by the kind, whose bot_id is `bot_id`.
app::v2::AppEvent convert_event(const EventKind& kind, std::string_view bot_id, std::string_view id,
                                const Json& d, std::int64_t ts);

// The user, group, channel or guild an event concerns, as the message log and the event log
// line show it: the user of c2c messages and notices, the group of group events, the channel
// of channel messages, the guild of direct messages, the chosen target of an interaction;
// empty for audit results and events without a payload.
std::string event_target(const app::v2::AppEvent& event);

}  // namespace velkor::pipeline
