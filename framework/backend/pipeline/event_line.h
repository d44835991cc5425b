// The "EVENT " log line that the console's live log view parses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pipeline/event_fields.h"

namespace velkor::pipeline {

// Data objects longer than this (serialised) are cut in the line.
inline constexpr std::size_t kRawPayloadLimit = 4096;
// Characters of content shown as the summary.
inline constexpr std::size_t kSummaryChars = 120;

// What a dispatch contributes to its line besides the data.
struct EventLineFacts {
  std::string_view bot_id;
  std::string_view t;
  std::string_view id;
  std::string_view scene;
  std::string_view target;
};

// "EVENT " followed by the compact object {"bot","id","raw","scene","sender","sender_name",
// "summary","t","target"}. "raw" is the data itself, or, when its text exceeds 4096 bytes, a
// string of the text cut at the last character boundary within 4096 bytes followed by
// "…（载荷截断，原 N 字节）". The object is compact JSON as core::append_log_json writes it: DEL,
// C1 controls and bidirectional formatting characters are \uXXXX escapes, so the text log's own
// escaping leaves the line as it is and the object still reads back to the event's texts.
std::string event_line(const EventLineFacts& facts, const Json& d);

}  // namespace velkor::pipeline
