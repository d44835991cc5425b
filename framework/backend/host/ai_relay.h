// The AI services that apps reach through the host: text layout and chat, relayed by the cloud
// platform client, which provides the implementation once it is signed in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velkor::host {

// The relay's answer: the text, or the error text shown to the app.
using AiResult = std::expected<std::string, std::string>;

struct AiChatTurn {
  std::string role;  // "user", "system" or "assistant"
  std::string content;
};

// Both operations are awaited on the host's request runtime and must not block its thread:
// blocking work belongs on a pool of the implementation's own.
class AiRelay {
 public:
  virtual ~AiRelay() = default;
  // The layout text (JSON text of the cloud's answer).
  virtual boost::asio::awaitable<AiResult> start_ai_layout(std::string content,
                                                           std::string style_hint) = 0;
  // The reply text.
  virtual boost::asio::awaitable<AiResult> start_ai_chat(std::vector<AiChatTurn> messages,
                                                         std::uint32_t max_tokens) = 0;
};

// The host's slot for the relay; empty until the framework start-up fills it.
class AiRelaySlot {
 public:
  void set(std::shared_ptr<AiRelay> relay) {
    std::unique_lock lock(mutex_);
    relay_ = std::move(relay);
  }
  std::shared_ptr<AiRelay> get() const {
    std::shared_lock lock(mutex_);
    return relay_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<AiRelay> relay_;
};

}  // namespace velkor::host
