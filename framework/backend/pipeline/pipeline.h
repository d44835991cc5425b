// The event pipeline: takes the items of the gateway event channel, drops repeated dispatches,
// converts each platform event into the AppEvent apps receive, registers its passive-reply
// credential, acknowledges button interactions, writes the inbound message-log row (or applies
// a content-audit result), logs the event as one "EVENT " line and publishes it on the
// app-event broadcast. Log target: velkor_pipeline. The pipeline task that feeds it from the
// gateway event channel is in pipeline/loop.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/broadcast.h"
#include "core/clock.h"

// Users of these types include their own headers; this header only refers to them, so the many
// files that include it do not pay for Asio, the JSON library or the generated message classes.
namespace velkor::app::v2 {
class AppEvent;
}
namespace velkor::gateway {
struct GatewayEvent;
}
namespace velkor::qqapi {
class OpenApiClient;
}
namespace velkor::store {
class Store;
}

namespace velkor::pipeline {

class DuplicateFilter;
class ReplyCredentialTable;
class SideTasks;

// Room of the app-event broadcast.
inline constexpr std::size_t kAppEventCapacity = 1024;
// Period of the sweep of expired credentials, duplicate-filter entries and app_kv rows.
inline constexpr std::chrono::seconds kSweepInterval{60};

struct PipelineDeps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const qqapi::OpenApiClient> client;
  std::shared_ptr<ReplyCredentialTable> reply_credentials;  // the same table the host consumes
  core::Broadcast<app::v2::AppEvent> events;                // sending end of the broadcast
  const core::Clock* clock = &core::Clock::system();        // must outlive the pipeline
};

// The pipeline's shared state. Made once at start-up and shared by std::shared_ptr.
class Pipeline {
 public:
  // The profile fetches and interaction acknowledgements run on `side_tasks` (not null).
  Pipeline(PipelineDeps deps, std::shared_ptr<SideTasks> side_tasks);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  store::Store& store() const { return *deps_.store; }
  const qqapi::OpenApiClient& client() const { return *deps_.client; }
  ReplyCredentialTable& reply_credentials() const { return *deps_.reply_credentials; }
  DuplicateFilter& seen_events() { return *seen_events_; }
  core::Broadcast<app::v2::AppEvent>& events() { return deps_.events; }
  const core::Clock& clock() const { return *deps_.clock; }

  // Starts bot_id's profile fetch (READY or RESUMED) without waiting for it.
  void start_profile_fetch(std::string_view bot_id, std::string_view ready_username);
  // Starts the acknowledgement of an interaction without waiting for it.
  void start_interaction_ack(std::string_view bot_id, std::string_view interaction_id);

  // Waits until every side task started so far has ended; side tasks started later do not run
  // (SideTasks::join). For shutdown and tests.
  void wait_for_side_tasks();
  // Drops the side tasks not yet started and waits for the running ones; later ones do not run
  // (SideTasks::stop). For the exit: a backlog behind a slow platform is not worked off.
  void stop_side_tasks();

 private:
  PipelineDeps deps_;
  std::unique_ptr<DuplicateFilter> seen_events_;
  std::shared_ptr<SideTasks> side_tasks_;
};

// Handles one dispatch (the event type `t`, the event id `id`, possibly empty, and its data
// `d`) of bot `bot_id` to the end: never waits for another task, reports no error.
void handle_gateway_event(Pipeline& pipeline, std::string_view bot_id, std::string_view t,
                          std::string_view id, const nlohmann::json& d);

// Handles one item of the gateway event channel: a ready notice starts the profile fetch with
// the READY data's user name (empty after RESUMED), a dispatch goes to handle_gateway_event, a
// reconnect notice is ignored.
void handle_channel_item(Pipeline& pipeline, const gateway::GatewayEvent& item);

// Removes expired or used-up credentials and expired duplicate-filter entries, and purges
// expired app_kv rows (its failure is ignored). May wait for the store's writer: the pipeline
// loop runs it on a blocking pool, never on its own thread. Safe beside handle_gateway_event.
void sweep(Pipeline& pipeline);

}  // namespace velkor::pipeline
