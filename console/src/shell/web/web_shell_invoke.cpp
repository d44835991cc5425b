#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "console/src/shell/command_arguments.h"
#include "console/src/shell/web/web_shell_impl.h"
#include "core/log.h"

namespace velkor::console {

using namespace web_shell_detail;

namespace {

// The answer of one invocation, delivered once: by the command, or (when the command lets go of
// it unanswered) by the destructor with an error, so the page never waits for nothing. Once the
// shell's io_context has stopped, the destructor delivers nothing: the io_context's end sweeps
// away the request waiting on the channel (the channel's own service first), and a send into
// the channel then would find its receiver gone.
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<AnswerChannel> channel, const net::io_context& io)
      : channel_(std::move(channel)), io_(io) {}
  ~PendingAnswer() {
    if (!io_.stopped()) deliver(std::unexpected(std::string("命令未作答")));
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  void deliver(Answer answer) {
    if (!delivered_.exchange(true))
      channel_->try_send(boost::system::error_code{}, std::move(answer));
  }

 private:
  std::shared_ptr<AnswerChannel> channel_;
  const net::io_context& io_;
  std::atomic<bool> delivered_{false};
};

}  // namespace

net::awaitable<Response> WebShell::Impl::invoke(const Request& req, std::string name) {
  if (!knows_command(name)) {
    co_return json_response(req, http::status::not_found, {{"err", "未知命令: " + name}});
  }
  json args = json::object();
  if (!req.body().empty()) {
    auto read = read_command_arguments(req.body());
    if (!read) co_return json_response(req, http::status::bad_request, {{"err", read.error()}});
    args = std::move(*read);
  }
  auto channel = std::make_shared<AnswerChannel>(co_await net::this_coro::executor, 1);
  auto pending = std::make_shared<PendingAnswer>(channel, io);
  CommandInvocation invocation{
      .name = name, .args = std::move(args), .answer = [pending](Answer answer) {
        pending->deliver(std::move(answer));
      }};
  pending.reset();  // the invocation holds the only reference now

  bool handled = false;
  try {
    handled = dispatch && dispatch(std::move(invocation));
  } catch (const std::exception& e) {
    log::error(kTarget, "命令派发异常", {{"command", name}, {"error", e.what()}});
    co_return json_response(req, http::status::ok, {{"err", "命令执行失败"}});
  }
  if (!handled) {
    co_return json_response(req, http::status::not_found, {{"err", "未知命令: " + name}});
  }
  auto [ec, answer] = co_await channel->async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return json_response(req, http::status::ok, {{"err", "命令未作答"}});
  if (answer) co_return json_response(req, http::status::ok, {{"ok", std::move(*answer)}});
  co_return json_response(req, http::status::ok, {{"err", std::move(answer.error())}});
}
}  // namespace velkor::console
