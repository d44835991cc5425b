/*
 * Finds an app's exported functions in its shared library and calls each one through
 * os::run_guarded, which returns 0 when the call completes and a nonzero code when it does not.
 * LoadedLibrary uses a mutex and a condition variable to gate event delivery against shutdown, so
 * the shutdown export never runs while on_event is running. A shutdown that cannot wait for a
 * running event is handed to that delivery, which runs it after the event returns.
 * keep_for_process holds libraries in a process-wide list that is never freed.
 */
#include "host/exports.h"

#include <vector>

#include "os/fault_guard.h"

namespace velkor::host {
namespace {

template <class Fn>
std::expected<Fn, std::string> lookup(const os::SharedLibrary& library, const char* name) {
  // An error from the symbol lookup is passed through unchanged; a found address is cast to the
  // export's function type.
  auto address = os::lookup_symbol(library, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<Fn>(*address);
}

}  // namespace

std::expected<VelkorAbiVersionFn, std::string> lookup_abi_version_export(
    const os::SharedLibrary& library) {
  return lookup<VelkorAbiVersionFn>(library, kAbiVersionExport);
}
std::expected<VelkorInitFn, std::string> lookup_init_export(const os::SharedLibrary& library) {
  return lookup<VelkorInitFn>(library, kInitExport);
}
std::expected<VelkorOnEventFn, std::string> lookup_on_event_export(
    const os::SharedLibrary& library) {
  return lookup<VelkorOnEventFn>(library, kOnEventExport);
}
std::expected<VelkorShutdownFn, std::string> lookup_shutdown_export(
    const os::SharedLibrary& library) {
  return lookup<VelkorShutdownFn>(library, kShutdownExport);
}
std::expected<VelkorOnUiActionFn, std::string> lookup_on_ui_action_export(
    const os::SharedLibrary& library) {
  return lookup<VelkorOnUiActionFn>(library, kOnUiActionExport);
}

// The lambdas below write their result only after the export returned, so an abandoned call
// leaves nothing half-written.

std::expected<std::uint32_t, std::uint32_t> call_app_abi_version_guarded(VelkorAbiVersionFn fn) {
  std::uint32_t value = 0;
  auto call = [&] { value = fn(); };
  // Any nonzero guard code becomes the error, and value is discarded.
  if (std::uint32_t code = os::run_guarded(call); code != 0) return std::unexpected(code);
  return value;
}

std::int32_t call_app_init_guarded(VelkorInitFn fn, const HostApi* api, const std::uint8_t* init,
                                   std::size_t len) {
  std::int32_t rc = 0;
  auto call = [&] { rc = fn(api, init, len); };
  if (std::uint32_t code = os::run_guarded(call); code != 0) {
    // The fault code is folded into the int32 result as its unsigned negation; for example, code 5
    // gives -5.
    return static_cast<std::int32_t>(0u - code);
  }
  return rc;
}

std::uint32_t call_app_on_event_guarded(VelkorOnEventFn fn, const std::uint8_t* event,
                                        std::size_t len) {
  auto call = [&] { fn(event, len); };
  // Returns the guard code directly; 0 means the handler returned normally.
  return os::run_guarded(call);
}

std::expected<std::int32_t, std::uint32_t> call_app_on_ui_action_guarded(VelkorOnUiActionFn fn,
                                                                         const std::uint8_t* req,
                                                                         std::size_t req_len,
                                                                         std::uint8_t* out,
                                                                         std::size_t out_cap) {
  std::int32_t rc = 0;
  auto call = [&] { rc = fn(req, req_len, out, out_cap); };
  if (std::uint32_t code = os::run_guarded(call); code != 0) return std::unexpected(code);
  return rc;
}

std::uint32_t call_app_shutdown_guarded(VelkorShutdownFn fn) {
  auto call = [&] { fn(); };
  return os::run_guarded(call);
}

LoadedLibrary::LoadedLibrary(std::string name, AppExports exports, os::SharedLibrary module,
                             HostApi host_api)
    : name_(std::move(name)), exports_(exports), module_(std::move(module)), host_api_(host_api) {}

LoadedLibrary::EventOutcome LoadedLibrary::deliver_event(const std::uint8_t* event,
                                                         std::size_t len) {
  EventOutcome outcome;
  {
    std::lock_guard lock(gate_mutex_);
    // Once shut_down has begun, no further event reaches on_event; outcome is returned without
    // calling the export.
    if (shutdown_begun_) return outcome;
    // Set under the lock, so shut_down either sees this event as running or has already begun and
    // blocks the delivery.
    in_event_ = true;
  }
  outcome.delivered = true;
  outcome.code = call_app_on_event_guarded(exports_.on_event, event, len);
  bool run_shutdown = false;
  {
    std::lock_guard lock(gate_mutex_);
    in_event_ = false;
    run_shutdown = shutdown_deferred_;
  }
  // Wakes a shut_down that is waiting within its grace period for this event to finish.
  gate_idle_.notify_all();
  if (run_shutdown) {
    // No delivery follows a begun shutdown, so this runs once; the flag stays set until it ends.
    outcome.deferred_shutdown_code = call_app_shutdown_guarded(exports_.shutdown);
    std::lock_guard lock(gate_mutex_);
    shutdown_deferred_ = false;
  }
  return outcome;
}

bool LoadedLibrary::shutdown_pending() {
  std::lock_guard lock(gate_mutex_);
  // True from a deferred shut_down until the delivering thread has finished running the shutdown
  // export.
  return shutdown_deferred_;
}

LoadedLibrary::ShutdownOutcome LoadedLibrary::shut_down(std::chrono::milliseconds grace) {
  using Kind = ShutdownOutcome::Kind;
  {
    std::unique_lock lock(gate_mutex_);
    // A second call never runs the shutdown export again.
    if (shutdown_begun_) return {Kind::kAlreadyBegun, 0};
    shutdown_begun_ = true;
    // Example: a grace period of 0 while an event is running returns kDeferred; the running
    // deliver_event then runs the shutdown export.
    if (!gate_idle_.wait_for(lock, grace, [&] { return !in_event_; })) {
      shutdown_deferred_ = true;
      return {Kind::kDeferred, 0};
    }
  }
  // Runs outside the lock; shutdown_begun_ already blocks any new delivery.
  return {Kind::kRan, call_app_shutdown_guarded(exports_.shutdown)};
}

void keep_for_process(std::shared_ptr<LoadedLibrary> library) {
  static std::mutex mutex;
  // Allocated and never deleted, so the libraries kept here are never released by this list, even
  // during static destruction.
  static auto* kept = new std::vector<std::shared_ptr<LoadedLibrary>>();  // never destroyed
  // The mutex serialises appends from concurrent callers.
  std::lock_guard lock(mutex);
  kept->push_back(std::move(library));
}

}  // namespace velkor::host
