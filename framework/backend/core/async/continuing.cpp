/*
 * Wraps an executor so that the handlers it schedules are marked as continuations of the current
 * one.
 */
#include "core/async/continuing.h"

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>

namespace velkor::core {

boost::asio::any_io_executor continuing(const boost::asio::any_io_executor& executor) {
  return boost::asio::prefer(executor, boost::asio::execution::relationship.continuation);
}

}  // namespace velkor::core
