// The requests a loopback fake has taken in, in the order they arrived, for the test to look at.
// Safe to use from the fake's threads and the test's at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::test {

// `Request` has the members `method` and `path` (the raw path, without the query).
template <class Request>
class RequestLog {
 public:
  void add(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  std::vector<Request> all() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The requests of `method` to `path`, in order.
  std::vector<Request> to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    return to(method, path).size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace velkor::test
