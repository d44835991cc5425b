// The executor of the table-driven management calls (guild.cpp, group.cpp): each operation is a
// row naming its method, its path pattern, the request fields that fill the pattern and the
// payload keys of its query. Internal to qqapi.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qqapi/client.h"
#include "qqapi/error.h"
#include "qqapi/guild_payload.h"
#include "qqapi/guild_url.h"

namespace velkor::qqapi {

// Runs the row of `ops` named request.op for request.bot_id, in this order:
//   1. the payload bytes must be a JSON value (payload_value);
//   2. an unknown name is 1004 "<unknown_text>: <name>";
//   3. check(row, payload) -> ApiResult<void>: the row's own refusals;
//   4. the path: row.path with one "{}" per non-null member of row.ids (request.*member);
//   5. special(row, path, payload) -> std::optional<ApiResult<json>>: an answer that replaces
//      the rest (a paged listing, say), or nullopt;
//   6. the query: each non-empty key of row.query with its payload text (empty ones left out);
//   7. body(row, payload) -> std::optional<json>: the body to send, or nullopt for none.
// `Row` has the members name, method, path, ids and query.
template <class Row, class Request, class Check, class Special, class Body>
ApiResult<nlohmann::json> run_table_call(const OpenApiClient& client, const Request& request,
                                         std::span<const Row> ops, std::string_view unknown_text,
                                         Check&& check, Special&& special, Body&& body) {
  auto payload = payload_value(request.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto row = std::ranges::find(ops, std::string_view(request.op), &Row::name);
  if (row == ops.end()) {
    return std::unexpected(
        framework_api_error(kErrBadRequest, fmt::format("{}: {}", unknown_text, request.op)));
  }
  if (auto ok = check(*row, *payload); !ok) return std::unexpected(std::move(ok.error()));

  std::vector<std::string_view> ids;
  for (auto field : row->ids) {
    if (field != nullptr) ids.push_back(request.*field);
  }
  auto path = fill_path(row->path, ids);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto answer = special(*row, *path, *payload)) return std::move(*answer);

  std::vector<std::pair<std::string_view, std::string>> query;
  for (auto key : row->query) {
    if (!key.empty()) query.emplace_back(key, payload_text(*payload, key));
  }
  *path += build_query_string(query);

  std::optional<nlohmann::json> to_send = body(*row, *payload);
  if (!to_send) return client.call_openapi_json(request.bot_id, row->method, *path);
  return client.call_openapi_json(request.bot_id, row->method, *path, &*to_send);
}

}  // namespace velkor::qqapi
