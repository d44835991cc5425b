// A fake QQ OpenAPI and access-token server for tests.
//
// Listens on 127.0.0.1 on an ephemeral port. Every request is recorded as it arrived (method,
// raw path and query without any decoding, headers, body) and answered from a script: each
// method + raw path has a queue of replies that are used in order, the last one repeating;
// requests without a script get the default reply. A reply may be delayed, and its body paced
// out byte by byte; both are cut short when the server is destroyed. The server stops when
// destroyed, and by itself once its lifetime has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, up to the "?"
  std::string query;  // raw, after the "?"; empty when there is none
  HeaderList headers;
  std::string body;

  // The first value of header `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; discarded when it is not JSON.
  nlohmann::json json() const;
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // When set, the body goes out one byte at a time, each after this pause (headers at once).
  std::chrono::milliseconds pace{0};

  // A JSON reply with content type application/json.
  static ScriptedReply json(int status, const nlohmann::json& body);
  // A reply that never comes while the test lasts (the delay is cut when the server stops).
  static ScriptedReply hang();
};

class FakeQqOpenApi {
 public:
  static constexpr std::string_view kTokenPath = "/app/getAppAccessToken";

  explicit FakeQqOpenApi(std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~FakeQqOpenApi();
  FakeQqOpenApi(const FakeQqOpenApi&) = delete;
  FakeQqOpenApi& operator=(const FakeQqOpenApi&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() + kTokenPath
  std::string token_url() const;

  // Appends `reply` to the queue of `method` + raw `path` (no query).
  void on(std::string_view method, std::string_view path, ScriptedReply reply);
  // Queues a token endpoint reply {"access_token": token, "expires_in": expires_in}.
  void on_token(std::string_view token, std::string_view expires_in = "7200");
  // The reply of requests without a script (initially 404 with a JSON error body).
  void set_default(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::test
