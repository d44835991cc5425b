// One app's streamed replies in progress: later chunks of a stream reuse the reply credential
// that its first chunk consumed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sharded_map.h"

namespace velkor::host_calls {

struct StreamReplyState {
  std::string msg_id;    // what the first chunk replied to (may be empty)
  std::string event_id;  // (may be empty)
  std::int64_t msg_seq = 0;
  std::int64_t created_at = 0;  // Unix ms

  friend bool operator==(const StreamReplyState&, const StreamReplyState&) = default;
};

// Keyed by the platform's stream message id (the message id returned for a first chunk).
// Thread-safe; a look-up returns a copy, so no lock is held across a platform call.
class StreamReplyTable {
 public:
  std::optional<StreamReplyState> find(std::string_view stream_msg_id);
  // Inserts or replaces.
  void save(std::string_view stream_msg_id, StreamReplyState state);
  void remove(std::string_view stream_msg_id);
  // Removes every entry created at or before `cutoff`.
  void purge(std::int64_t cutoff);

 private:
  core::ShardedMap<StreamReplyState> entries_;
};

}  // namespace velkor::host_calls
