// An executor for work that hands itself on from one handler to the next.
//
//   auto path = continuing(io.get_executor());
//   co_spawn(make_strand(path), run_session(...), detached);
//
// A handler scheduled through it from one of the io_context's own threads (a channel send
// completing a waiting receive, a strand taking its next handler, a waiter woken) runs on that
// same thread as soon as the current handler returns, instead of waking an idle thread to run
// it while this one goes to sleep. Work scheduled from any other thread is handed to the
// io_context as usual, and independent work (another socket's read, a timer) still spreads over
// its threads. Use it for chains where each step only starts once the previous one is done: the
// hand-over itself then costs no wake-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace velkor::core {

boost::asio::any_io_executor continuing(const boost::asio::any_io_executor& executor);

}  // namespace velkor::core
