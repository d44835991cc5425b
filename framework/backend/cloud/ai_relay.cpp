#include "cloud/ai_relay.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/reply.h"
#include "cloud/session.h"
#include "core/json/json_write.h"
#include "core/utf8.h"

namespace velkor::cloud {

namespace {

std::string error_text(const PlatformError& error) {
  return fmt::format("{}: {}", error.code, error.message);
}

}  // namespace

host::AiResult relay_ai_chat(const PlatformClient& client,
                             const std::vector<host::AiChatTurn>& messages,
                             std::uint32_t max_tokens) {
  nlohmann::json turns = nlohmann::json::array();
  for (const auto& m : messages) turns.push_back({{"content", m.content}, {"role", m.role}});
  auto reply = call_platform_with_refresh(
      client, HttpKind::kLong, "POST", "/api/v1/console/ai/chat",
      nlohmann::json{{"max_tokens", max_tokens}, {"messages", std::move(turns)}});
  if (!reply) return std::unexpected(error_text(reply.error()));
  if (reply->is_object()) {
    auto it = reply->find("reply");
    if (it != reply->end() && it->is_string()) {
      auto text = core::trim_unicode_space(it->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return std::unexpected(std::string("云端未返回问答结果"));
}

host::AiResult relay_ai_layout(const PlatformClient& client, const std::string& content,
                               const std::string& style_hint) {
  auto reply = call_platform_with_refresh(client, HttpKind::kLong, "POST",
                                          "/api/v1/console/ai/layout",
                                          nlohmann::json{{"content", content},
                                                         {"style_hint", style_hint}});
  if (!reply) return std::unexpected(error_text(reply.error()));
  if (reply->is_object()) {
    auto it = reply->find("layout");
    if (it != reply->end() && !it->is_null()) return core::json_text(*it);
  }
  return std::unexpected(std::string("云端未返回排版结果"));
}

boost::asio::awaitable<host::AiResult> PlatformClient::start_ai_layout(std::string content,
                                                                       std::string style_hint) {
  // The call owns its arguments, so it may outlive this frame; the client it only points to,
  // since the client's pool waits for its calls before the client goes. (A call that owned
  // the client could end it on a pool thread, which would wait for itself.) The call is made
  // outside the co_await: g++ 12 destroys a temporary passed to a coroutine there twice.
  const auto self = shared_from_this();
  auto call = [client = self.get(), content = std::move(content),
               style_hint = std::move(style_hint)] {
    return relay_ai_layout(*client, content, style_hint);
  };
  auto pending = run(std::move(call));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<host::AiResult> PlatformClient::start_ai_chat(
    std::vector<host::AiChatTurn> messages, std::uint32_t max_tokens) {
  const auto self = shared_from_this();
  auto call = [client = self.get(), messages = std::move(messages), max_tokens] {
    return relay_ai_chat(*client, messages, max_tokens);
  };
  auto pending = run(std::move(call));
  co_return co_await std::move(pending);
}

}  // namespace velkor::cloud
