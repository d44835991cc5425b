// The in-process JSON API of the framework: one call takes a method, a path with an optional
// query and an optional body, selects the route by method and exact path, prepares the
// handler's arguments (query parameters or a decoded request record), awaits the handler and
// answers with the reply written as compact JSON text, or with an error text.
//
//   auto answer = co_await route_admin_request(context, "GET", "/api/overview", std::nullopt);
//
// The context is built once (at start-up) and shared by every request; a request and the
// blocking jobs it starts hold it for as long as they run.
//
// Only "GET" and "POST" are accepted, compared exactly; the path is not normalised in any way
// (no decoding, no case folding, no removal of a trailing "/"). Anything not in the table fails
// with "未知接口: <method> <path without query>". A handler's refusal of an action is a success
// whose reply has "ok": false.
//
// The router keeps no state and takes no lock; handlers take what they need and never hold a
// lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_context.h"

namespace velkor::admin {

// Success: the reply text. Failure: the error text the page shows.
using AdminAnswer = std::expected<std::string, std::string>;

// `context` must be set. An absent body reads as "{}". Arguments are taken by value: the
// coroutine owns them.
boost::asio::awaitable<AdminAnswer> route_admin_request(std::shared_ptr<const AdminContext> context,
                                                        std::string method, std::string path,
                                                        std::optional<std::string> body);

}  // namespace velkor::admin
