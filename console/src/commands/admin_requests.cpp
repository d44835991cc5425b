#include "console/src/commands/admin_requests.h"

#include <memory>
#include <utility>

namespace velkor::console {

boost::asio::awaitable<admin::AdminAnswer> dispatch_admin_request(
    std::shared_ptr<const FrameworkState> state, std::string method, std::string path,
    std::optional<std::string> body) {
  co_return co_await admin::route_admin_request(state->admin, std::move(method), std::move(path),
                                                std::move(body));
}

}  // namespace velkor::console
