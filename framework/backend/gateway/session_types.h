// The values gateway sessions pass to their manager and to the event pipeline: a bot's session
// settings, a session's status and the items of the gateway event channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::qqapi {
class TokenStore;
}

namespace velkor::gateway {

// Fetches the gateway address: the address text or an error text. Blocking; each call is a
// fresh fetch. Sessions run it on a blocking pool.
using UrlFetcher = std::function<std::expected<std::string, std::string>()>;

// One bot's session settings.
struct SessionConfig {
  std::string bot_id;
  std::string app_secret;
  std::vector<std::chrono::milliseconds> backoff;  // reconnect delays, in order
  std::shared_ptr<qqapi::TokenStore> token_store;
  UrlFetcher url_fetcher;
  std::uint64_t intents = 0;
};

// The reconnect delays of every session: 1, 2, 4, 8, 15 and 30 s.
std::vector<std::chrono::milliseconds> default_backoff();

struct SessionStatus {
  enum class Kind { kStarting, kRunning, kReconnecting, kStopped, kFatal };
  Kind kind = Kind::kStarting;
  std::string detail;  // why, for fatal only

  static SessionStatus starting() { return {Kind::kStarting, {}}; }
  static SessionStatus running() { return {Kind::kRunning, {}}; }
  static SessionStatus reconnecting() { return {Kind::kReconnecting, {}}; }
  static SessionStatus stopped() { return {Kind::kStopped, {}}; }
  static SessionStatus fatal(std::string detail) { return {Kind::kFatal, std::move(detail)}; }

  // "starting", "running", "reconnecting", "stopped" or "fatal".
  std::string_view word() const;
  // Starting, running or reconnecting: the session task is still at work.
  bool alive() const { return kind != Kind::kStopped && kind != Kind::kFatal; }

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// READY (a copy of its data) or RESUMED (null data) was received.
struct ReadyEvent {
  nlohmann::json d;
};

// One platform event.
struct DispatchEvent {
  std::string t;
  std::string id;  // may be empty
  nlohmann::json d;
};

// The session lost its connection and will try again after its delay.
struct ReconnectingEvent {};

struct GatewayEvent {
  std::string bot_id;
  std::variant<ReadyEvent, DispatchEvent, ReconnectingEvent> payload;
};

// Room of the gateway event channel.
inline constexpr std::size_t kGatewayEventCapacity = 512;

}  // namespace velkor::gateway
