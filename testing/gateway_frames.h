// Frames a fake QQ gateway sends when a session opens.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velkor::test {

// {"d":{"heartbeat_interval":ms},"op":10}
inline std::string hello_frame(int heartbeat_ms = 30'000) {
  return nlohmann::json{{"op", 10}, {"d", {{"heartbeat_interval", heartbeat_ms}}}}.dump();
}

// The READY dispatch (seq 1) of session "S1" for the bot user "echo-bot".
inline std::string ready_frame() {
  return nlohmann::json{{"op", 0},
                        {"s", 1},
                        {"t", "READY"},
                        {"d", {{"session_id", "S1"}, {"user", {{"username", "echo-bot"}}}}}}
      .dump();
}

}  // namespace velkor::test
