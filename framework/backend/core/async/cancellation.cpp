#include "core/async/cancellation.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/async/detail/waiter.h"

namespace velkor::core {

namespace asio = boost::asio;

struct CancellationToken::Node {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<std::weak_ptr<Node>> children;
  // Keeps the chain up to the root alive while this node lives, even when the tokens of the
  // nodes in between are gone, so that cancelling the root still reaches this node.
  std::shared_ptr<Node> parent;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
};

namespace {

// Keeps a waiter registered on a node for the length of one wait, so that waits which end
// by time-out or by cancellation of the awaiting operation leave nothing behind.
class Registration {
 public:
  Registration(CancellationToken::Node& node, std::shared_ptr<detail::Waiter> waiter);
  ~Registration();
  // False when the node was already cancelled and nothing was registered.
  bool active() const { return active_; }

 private:
  CancellationToken::Node& node_;
  std::shared_ptr<detail::Waiter> waiter_;
  bool active_ = false;
};

}  // namespace

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<Node>> pending{node_};
  while (!pending.empty()) {
    auto node = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<Node>> children;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(node->mu);
      if (node->cancelled.exchange(true)) continue;
      children.swap(node->children);
      waiters.swap(node->waiters);
    }
    for (auto& w : waiters) w->wake();
    for (auto& c : children) {
      if (auto child = c.lock()) pending.push_back(std::move(child));
    }
  }
}

namespace {

Registration::Registration(CancellationToken::Node& node, std::shared_ptr<detail::Waiter> waiter)
    : node_(node), waiter_(std::move(waiter)) {
  std::lock_guard lock(node_.mu);
  if (node_.cancelled.load()) return;
  node_.waiters.push_back(waiter_);
  active_ = true;
}

Registration::~Registration() {
  if (!active_) return;
  std::lock_guard lock(node_.mu);
  std::erase(node_.waiters, waiter_);
}

}  // namespace

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<Node>();
  {
    std::lock_guard lock(node_->mu);
    if (node_->cancelled.load()) {
      child->cancelled.store(true);
    } else {
      std::erase_if(node_->children, [](const auto& c) { return c.expired(); });
      node_->children.push_back(child);
      child->parent = node_;
    }
  }
  return CancellationToken(std::move(child));
}

asio::awaitable<WaitResult<void>> CancellationToken::cancelled() const {
  while (!is_cancelled()) {
    auto waiter = co_await detail::make_waiter();
    Registration registration(*node_, waiter);
    if (!registration.active()) break;
    if (auto woken = co_await waiter->wait(); !woken) co_return woken;
  }
  co_return WaitResult<void>();
}

asio::awaitable<WaitResult<bool>> CancellationToken::wait_for(
    std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!is_cancelled()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto waiter = co_await detail::make_waiter();
    Registration registration(*node_, waiter);
    if (!registration.active()) break;
    if (auto woken = co_await waiter->wait_until(deadline); !woken) {
      co_return std::unexpected(woken.error());
    }
  }
  co_return true;
}

}  // namespace velkor::core
