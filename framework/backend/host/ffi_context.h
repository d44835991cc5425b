// The request context of one app initialisation, whose address the app receives as the ctx of
// its HostApi, and the host-wide handles the request dispatcher works with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/logs.h"
#include "host/registry.h"
#include "store/store.h"
#include "velkor_app.h"

namespace velkor::host {

// Calls between apps (invoke an app action, call a tool, list the tools); the host implements
// it. Contexts hold it weakly: a request made after the host is gone finds no bus.
class CapabilityBus;

// Host-wide handles shared by every app's context.
struct HostServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<LogHub> log_hub;
  std::shared_ptr<BotBindings> bindings;
};

struct FfiContext {
  std::string app_name;                   // the manifest name as written
  std::vector<std::string> capabilities;  // the manifest's declared capability groups
  std::shared_ptr<const HostServices> services;
  std::weak_ptr<CapabilityBus> bus;
};

// Keeps `context` alive until the process ends and returns the HostApi record that points to
// it. An app may keep using ctx from threads of its own long after it was unloaded (or after
// its init failed), so a context once handed out is never freed.
HostApi hand_out_context(std::shared_ptr<FfiContext> context);

}  // namespace velkor::host
