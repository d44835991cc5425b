// Keys of the per-event tables: the bot id, one line feed, and an event or message id.
#pragma once

#include <string>
#include <string_view>

namespace velkor::pipeline {

inline std::string event_key(std::string_view bot_id, std::string_view id) {
  std::string key;
  key.reserve(bot_id.size() + 1 + id.size());
  key.append(bot_id).push_back('\n');
  key.append(id);
  return key;
}

}  // namespace velkor::pipeline
