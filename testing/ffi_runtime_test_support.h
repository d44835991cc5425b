// The app requests' runtime of one test: handed to make_app_requests (or an FfiContext) and
// shut down, its threads joined, when the test's fixture goes. The app contexts keep it for as
// long as the process runs, so its owner must end it.
#pragma once

#include <memory>

#include "host_calls/ffi_runtime.h"

namespace velkor::test {

class OwnedFfiRuntime {
 public:
  OwnedFfiRuntime() = default;
  ~OwnedFfiRuntime() { runtime_->shutdown(); }
  OwnedFfiRuntime(const OwnedFfiRuntime&) = delete;
  OwnedFfiRuntime& operator=(const OwnedFfiRuntime&) = delete;

  const std::shared_ptr<host_calls::FfiRuntime>& get() const { return runtime_; }

 private:
  std::shared_ptr<host_calls::FfiRuntime> runtime_ = std::make_shared<host_calls::FfiRuntime>();
};

}  // namespace velkor::test
