// The storage maintenance task: keeps the message log within its retention limits and removes
// expired app key-value rows, once at start and then every period, until shut down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/async/cancellation.h"
#include "store/message_log.h"
#include "store/store.h"

namespace velkor::console {

inline constexpr std::chrono::seconds kMaintenancePeriod{3600};

// One pass: prune_message_log with `policy`, then purge_expired_kv. Results and errors are
// discarded; the next pass tries again.
void run_maintenance_pass(store::Store& store, const store::RetentionPolicy& policy);

// Runs a pass at once and then one every `period` (which must be positive), on the calling
// executor. Ends at the first wait after `shutdown` is cancelled; a pass under way is finished
// first.
boost::asio::awaitable<void> run_storage_maintenance(std::shared_ptr<store::Store> store,
                                                     store::RetentionPolicy policy,
                                                     core::CancellationToken shutdown,
                                                     std::chrono::steady_clock::duration period);

}  // namespace velkor::console
