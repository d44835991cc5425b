// A command dispatcher that handles only "fw_request", for as long as the program has no full
// set of native commands: the pages can already reach the in-process API.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "console/src/framework_state.h"
#include "console/src/web_shell.h"

namespace velkor::console {

// fw_request {method, path, body}: body is the request's JSON text, or null or absent for none.
// Answers the reply text as a JSON string, or the error text: "框架启动中，请稍候" until the slot
// holds the state, the router's text unchanged, or "参数无效: <name>" for an argument of the
// wrong type. The request runs as a task on `executor`.
CommandDispatcher fw_request_dispatcher(std::shared_ptr<FwSlot> slot,
                                        boost::asio::any_io_executor executor);

}  // namespace velkor::console
