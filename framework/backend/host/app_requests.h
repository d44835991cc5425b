// The host's side of app requests: what it hands the request side for each app initialisation,
// and the one interface through which it reaches request handling (host_calls/ implements it;
// the host is given one at creation and knows nothing else of it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor_app.h"

namespace velkor::store {
class Store;
}

namespace velkor::host {

class AiRelay;
class BotBindings;
class CapabilityBus;
class LogHub;

// The host-wide handles that the requests of every app of one host may use. Built once by the
// host; shared by every context it opens.
struct HostHandles {
  std::shared_ptr<store::Store> store;    // null: key-value and sends fail with 1003
  std::shared_ptr<LogHub> log_hub;        // null: app log lines reach only the log
  std::shared_ptr<BotBindings> bindings;  // null: every app serves every bot
  std::weak_ptr<CapabilityBus> bus;       // the host; a request made after it is gone finds none
};

// One app initialisation as the host describes it.
struct AppRequestScope {
  std::string app_name;                   // the manifest name as written
  std::vector<std::string> capabilities;  // the manifest's declared capability groups
  std::shared_ptr<const HostHandles> host;
};

// Request handling as the host sees it. Both functions may be called from any thread.
class AppRequests {
 public:
  virtual ~AppRequests() = default;

  // The HostApi record for the app's init. Its ctx stays valid until the process ends: an app
  // may keep calling from threads of its own long after it was unloaded or its init failed.
  virtual HostApi open_app_context(AppRequestScope scope) = 0;

  // The AI relay that apps' AI requests go to from now on; null clears it.
  virtual void set_ai_relay(std::shared_ptr<AiRelay> relay) = 0;
};

// The record apps get from a host given no request handling: host_call answers -1 and writes
// nothing, free and log do nothing.
HostApi refusing_host_api();

}  // namespace velkor::host
