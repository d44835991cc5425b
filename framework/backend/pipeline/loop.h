// The pipeline task: feeds the pipeline from the gateway event channel on the program's
// io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/async/blocking_pool.h"
#include "core/async/cancellation.h"
#include "core/async/channel.h"
#include "gateway/session_types.h"
#include "pipeline/pipeline.h"

namespace velkor::pipeline {

// Handles the channel's items one after another in arrival order and sweeps at once and then
// every kSweepInterval, each sweep on a thread of `blocking` (which must outlive the loop).
// Returns when `shutdown` is cancelled (items still queued are not
// handled) or when the channel is closed and drained; never throws. Run it on one thread or a
// strand: it races its work against the shutdown, and the two sides of a race must not end on
// two threads at once.
boost::asio::awaitable<void> run_pipeline_loop(std::shared_ptr<Pipeline> pipeline,
                                               core::Receiver<gateway::GatewayEvent> receiver,
                                               core::CancellationToken shutdown,
                                               core::BlockingPool& blocking);

}  // namespace velkor::pipeline
