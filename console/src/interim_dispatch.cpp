/*
 * Builds the handler for fw_request. It returns false for any other command name. For fw_request
 * it checks the string arguments method and path and an optional body, then runs
 * dispatch_admin_request as a coroutine on the executor. Every path that returns true answers
 * exactly once: either directly, or through the completion handler, which owns the moved answer
 * callback.
 */
#include "console/src/interim_dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "console/src/admin_requests.h"

namespace velkor::console {

CommandDispatcher fw_request_dispatcher(std::shared_ptr<FwSlot> slot,
                                        boost::asio::any_io_executor executor) {
  return [slot, executor](CommandInvocation invocation) {
    if (invocation.name != "fw_request") return false;
    const auto& args = invocation.args;
    const auto text_arg = [&](const char* name) -> std::optional<std::string> {
      const auto it = args.find(name);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto method = text_arg("method");
    auto path = text_arg("path");
    // When both arguments are missing, the error names method. Only a present method with a
    // missing path names path.
    if (!method || !path) {
      invocation.answer(
          std::unexpected(std::string(method ? "参数无效: path" : "参数无效: method")));
      return true;
    }
    std::optional<std::string> body;
    // A JSON null body counts as no body. A body of any other non-string type is refused.
    if (const auto it = args.find("body"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) {
        invocation.answer(std::unexpected(std::string("参数无效: body")));
        return true;
      }
      body = it->get<std::string>();
    }
    // The slot stays empty until start-up stores the framework state, so early calls get the
    // waiting text instead of a request.
    auto state = slot->get();
    if (!state) {
      invocation.answer(std::unexpected(std::string("框架启动中，请稍候")));
      return true;
    }
    boost::asio::co_spawn(executor,
                          dispatch_admin_request(std::move(state), std::move(*method),
                                                 std::move(*path), std::move(body)),
                          [answer = std::move(invocation.answer)](std::exception_ptr failure,
                                                                  admin::AdminAnswer reply) {
                            // An exception escaping the coroutine becomes a fixed text, and its
                            // detail is not passed on. A router error is passed on unchanged.
                            if (failure) {
                              answer(std::unexpected(std::string("请求处理失败")));
                            } else if (reply) {
                              answer(nlohmann::json(std::move(*reply)));
                            } else {
                              answer(std::unexpected(std::move(reply.error())));
                            }
                          });
    return true;
  };
}

}  // namespace velkor::console
