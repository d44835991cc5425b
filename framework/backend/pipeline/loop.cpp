#include "pipeline/loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "core/async/interval.h"
#include "core/async/task.h"

namespace velkor::pipeline {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sweep_periodically(std::shared_ptr<Pipeline> pipeline,
                                         core::CancellationToken stop) {
  core::IntervalTimer timer(co_await asio::this_coro::executor, kSweepInterval);
  while (co_await timer.tick_until_cancelled(stop)) sweep(*pipeline);
}

}  // namespace

asio::awaitable<void> run_pipeline_loop(std::shared_ptr<Pipeline> pipeline,
                                        core::Receiver<gateway::GatewayEvent> receiver,
                                        core::CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto stop_sweeps = shutdown.child();
  auto sweeper = core::spawn_task(executor, sweep_periodically(pipeline, stop_sweeps));

  while (!shutdown.is_cancelled()) {
    auto item = receiver.try_recv();
    if (!item) {
      // Racing the receive against the shutdown only ever loses an item when shutting down,
      // and items still queued then are dropped anyway.
      auto next = co_await (receiver.recv() || shutdown.cancelled());
      if (next.index() == 1) break;
      auto received = std::move(std::get<0>(next));
      // Cancelled only together with the loop itself; otherwise every sender is gone and the
      // channel is drained.
      if (!received || !*received) break;
      item = std::move(*received);
    }
    handle_channel_item(*pipeline, *item);
  }

  stop_sweeps.cancel();
  (void)co_await core::join_for(sweeper, std::chrono::seconds(5));
}

}  // namespace velkor::pipeline
