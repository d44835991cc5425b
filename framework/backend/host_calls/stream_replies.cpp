#include "host_calls/stream_replies.h"

namespace velkor::host_calls {

std::optional<StreamReplyState> StreamReplyTable::find(std::string_view stream_msg_id) {
  return entries_.with_shard(stream_msg_id, [&](auto& map) -> std::optional<StreamReplyState> {
    const auto it = map.find(std::string(stream_msg_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void StreamReplyTable::save(std::string_view stream_msg_id, StreamReplyState state) {
  entries_.with_shard(stream_msg_id, [&](auto& map) {
    map.insert_or_assign(std::string(stream_msg_id), std::move(state));
  });
}

void StreamReplyTable::remove(std::string_view stream_msg_id) {
  entries_.with_shard(stream_msg_id, [&](auto& map) { map.erase(std::string(stream_msg_id)); });
}

void StreamReplyTable::purge(std::int64_t cutoff) {
  entries_.for_each_shard([&](auto& map) {
    std::erase_if(map, [&](const auto& entry) { return entry.second.created_at <= cutoff; });
  });
}

}  // namespace velkor::host_calls
