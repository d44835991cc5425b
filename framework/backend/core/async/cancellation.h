// A cancellation token: a flag that is set once and that any number of coroutines await.
//
// Copies share the flag. A child token is cancelled together with its parent (and the
// parent's ancestors) but cancelling the child leaves the parent alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/async/wait_result.h"

namespace velkor::core {

class CancellationToken {
 public:
  CancellationToken();

  // Sets the flag of this token and of all its descendants and wakes their waiters. Thread-safe;
  // later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled when this one is; already cancelled when this one is.
  CancellationToken child() const;

  // Returns once the token is cancelled; WaitError::kCancelled when the awaiting operation is
  // cancelled first (as the losing side of `a || b` is).
  boost::asio::awaitable<WaitResult<void>> cancelled() const;

  // Waits at most `limit`; gives true when the token was cancelled, false when the time ran out
  // first, WaitError::kCancelled when the awaiting operation was cancelled first.
  boost::asio::awaitable<WaitResult<bool>> wait_for(
      std::chrono::steady_clock::duration limit) const;

  struct Node;

 private:
  explicit CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace velkor::core
