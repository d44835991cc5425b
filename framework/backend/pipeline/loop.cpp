#include "pipeline/loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/async/interval.h"
#include "core/async/task.h"

namespace velkor::pipeline {

namespace asio = boost::asio;

namespace {

// The sweep runs on `blocking`: it may wait for the store's writer, and the loop's thread is the
// one every gateway event waits for.
asio::awaitable<void> sweep_periodically(std::shared_ptr<Pipeline> pipeline,
                                         core::BlockingPool& blocking,
                                         core::CancellationToken stop) {
  core::IntervalTimer timer(co_await asio::this_coro::executor, kSweepInterval);
  auto sweep_once = [&pipeline] { sweep(*pipeline); };
  while (co_await timer.tick_until_cancelled(stop)) co_await blocking.run(sweep_once);
}

// Takes the channel's items one after another until the channel is closed and drained, the
// receive is cancelled or `shutdown` is seen. An exception ends it, kept in `failure`: the
// race below would otherwise go on waiting for the shutdown.
asio::awaitable<void> handle_items(Pipeline& pipeline,
                                   core::Receiver<gateway::GatewayEvent>& receiver,
                                   const core::CancellationToken& shutdown,
                                   std::exception_ptr& failure) {
  try {
    while (!shutdown.is_cancelled()) {
      auto item = receiver.try_recv();
      if (!item) {
        auto received = co_await receiver.recv();
        // Cancelled only at shutdown; otherwise every sender is gone and the channel is drained.
        if (!received || !*received) break;
        item = std::move(*received);
      }
      handle_channel_item(pipeline, *item);
    }
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

asio::awaitable<void> run_pipeline_loop(std::shared_ptr<Pipeline> pipeline,
                                        core::Receiver<gateway::GatewayEvent> receiver,
                                        core::CancellationToken shutdown,
                                        core::BlockingPool& blocking) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto stop_sweeps = shutdown.child();
  auto sweeper = core::spawn_task(executor, sweep_periodically(pipeline, blocking, stop_sweeps));

  // The whole loop is raced against the shutdown once, not every wait for an item: the race
  // sets up two tasks and a cancellation hook, which would cost more than handling the item.
  // The shutdown cancels the loop's pending receive; items still queued then are dropped.
  std::exception_ptr failure;
  (void)co_await (handle_items(*pipeline, receiver, shutdown, failure) || shutdown.cancelled());

  stop_sweeps.cancel();
  (void)co_await core::join_for(sweeper, std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velkor::pipeline
