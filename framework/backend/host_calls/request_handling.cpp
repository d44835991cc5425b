#include "host_calls/request_handling.h"

#include <utility>

#include "host_calls/ffi_context.h"
#include "host_calls/ffi_runtime.h"

namespace velkor::host_calls {
namespace {

class Requests final : public host::AppRequests {
 public:
  Requests(std::shared_ptr<const RequestServices> services, std::shared_ptr<FfiRuntime> runtime)
      : services_(std::move(services)), runtime_(std::move(runtime)) {}

  HostApi open_app_context(host::AppRequestScope scope) override {
    return hand_out_context(std::make_shared<FfiContext>(FfiContext{
        .app_name = std::move(scope.app_name),
        .capabilities = std::move(scope.capabilities),
        .host = std::move(scope.host),
        .services = services_,
        .runtime = runtime_,
    }));
  }

  void set_ai_relay(std::shared_ptr<host::AiRelay> relay) override {
    services_->ai_relay->set(std::move(relay));
  }

 private:
  const std::shared_ptr<const RequestServices> services_;
  const std::shared_ptr<FfiRuntime> runtime_;
};

}  // namespace

std::shared_ptr<host::AppRequests> make_app_requests(AppRequestOptions options) {
  auto services = std::make_shared<const RequestServices>(RequestServices{
      .openapi = std::move(options.openapi),
      .reply_credentials = std::move(options.reply_credentials),
      .clock = options.clock != nullptr ? options.clock : &core::Clock::system(),
      .call_timeout = options.call_timeout,
  });
  // No send comes once the runtime is closed: the refused rows not yet said are said then.
  if (options.runtime) {
    options.runtime->when_closed([refused = services->refused_rows] { refused->say_left(); });
  }
  return std::make_shared<Requests>(std::move(services), std::move(options.runtime));
}

}  // namespace velkor::host_calls
