// The native side of the app interface: looking up an app library's exports, calling them
// through the fault guard, and the LoadedLibrary record that keeps a library mapped while
// anyone still uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/shared_library.h"
#include "velkor_app.h"

namespace velkor::host {

// The ABI version this framework accepts.
inline constexpr std::uint32_t kFrameworkAbiVersion = VELKOR_APP_ABI_VERSION;

inline constexpr char kAbiVersionExport[] = "velkor_app_abi_version";
inline constexpr char kInitExport[] = "velkor_app_init";
inline constexpr char kOnEventExport[] = "velkor_app_on_event";
inline constexpr char kShutdownExport[] = "velkor_app_shutdown";
inline constexpr char kOnUiActionExport[] = "velkor_app_on_ui_action";

// Each fails with the text of os::lookup_symbol ("dlsym failed: ...").
std::expected<VelkorAbiVersionFn, std::string> lookup_abi_version_export(const os::SharedLibrary&);
std::expected<VelkorInitFn, std::string> lookup_init_export(const os::SharedLibrary&);
std::expected<VelkorOnEventFn, std::string> lookup_on_event_export(const os::SharedLibrary&);
std::expected<VelkorShutdownFn, std::string> lookup_shutdown_export(const os::SharedLibrary&);
std::expected<VelkorOnUiActionFn, std::string> lookup_on_ui_action_export(const os::SharedLibrary&);

// Guarded calls (os/fault_guard.h): a fault or C++ exception inside the export is caught on
// the calling thread and reported by its exception code (0xC0000005 for an access violation).

// The export's value, or the exception code as the error.
std::expected<std::uint32_t, std::uint32_t> call_app_abi_version_guarded(VelkorAbiVersionFn fn);
// The export's value, or the exception code negated as a 32-bit integer (never 0).
std::int32_t call_app_init_guarded(VelkorInitFn fn, const HostApi* api, const std::uint8_t* init,
                                   std::size_t len);
// 0 after a normal return, else the exception code.
std::uint32_t call_app_on_event_guarded(VelkorOnEventFn fn, const std::uint8_t* event,
                                        std::size_t len);
// The export's value, or the exception code as the error.
std::expected<std::int32_t, std::uint32_t> call_app_on_ui_action_guarded(VelkorOnUiActionFn fn,
                                                                         const std::uint8_t* req,
                                                                         std::size_t req_len,
                                                                         std::uint8_t* out,
                                                                         std::size_t out_cap);
// 0 after a normal return, else the exception code.
std::uint32_t call_app_shutdown_guarded(VelkorShutdownFn fn);

struct AppExports {
  VelkorOnEventFn on_event = nullptr;
  VelkorShutdownFn shutdown = nullptr;
  VelkorOnUiActionFn on_ui_action = nullptr;  // optional
};

// One successful load of an app library, shared by the registry entry and by every call in
// progress; the library is closed when the last holder lets go.
//
// Event deliveries and the shutdown call are ordered: shutdown never runs while an event
// handler is inside the app, and no event is delivered once shutdown has begun.
class LoadedLibrary {
 public:
  // `host_api`: the record the app's init was given.
  LoadedLibrary(std::string name, AppExports exports, os::SharedLibrary module, HostApi host_api);
  ~LoadedLibrary() = default;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  const std::string& name() const { return name_; }
  VelkorOnUiActionFn on_ui_action() const { return exports_.on_ui_action; }
  const HostApi& host_api() const { return host_api_; }

  struct EventOutcome {
    bool delivered = false;  // false: shutdown had begun, the event was not handed over
    std::uint32_t code = 0;  // exception code of the handler, 0 when it returned
    // Set when a shutdown waited for this handler past its grace and ran right after it.
    std::optional<std::uint32_t> deferred_shutdown_code;
  };
  // Calls the event export through the guard.
  EventOutcome deliver_event(const std::uint8_t* event, std::size_t len);

  struct ShutdownOutcome {
    enum class Kind { kRan, kDeferred, kAlreadyBegun } kind = Kind::kRan;
    std::uint32_t code = 0;  // for kRan: the exception code, 0 when it returned
  };
  // Stops further deliveries, waits up to `grace` for a handler in progress, then calls the
  // shutdown export through the guard. When the handler is still inside the app after `grace`,
  // the shutdown is left to run on the handler's thread as soon as it returns (kDeferred).
  ShutdownOutcome shut_down(std::chrono::milliseconds grace);

  // True from a shutdown left to the handler's thread (kDeferred) until that call has returned.
  bool shutdown_pending();

 private:
  std::string name_;
  AppExports exports_;
  os::SharedLibrary module_;
  HostApi host_api_;

  std::mutex gate_mutex_;
  std::condition_variable gate_idle_;
  bool in_event_ = false;
  bool shutdown_begun_ = false;
  bool shutdown_deferred_ = false;
};

// Keeps `library` alive until the process ends: resident apps.
void keep_for_process(std::shared_ptr<LoadedLibrary> library);

}  // namespace velkor::host
