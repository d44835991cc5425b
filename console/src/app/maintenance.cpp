/*
 * Runs the storage maintenance task as a coroutine. An IntervalTimer on the coroutine's own
 * executor paces the calls to run_maintenance_pass, which prunes the message log and then purges
 * expired key-value rows. The coroutine holds its own shared_ptr to the store, so the store stays
 * alive while the task runs.
 */
#include "console/src/app/maintenance.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/interval.h"

namespace velkor::console {

// Each result is dropped with a void cast, so a failed prune does not stop the purge.
void run_maintenance_pass(store::Store& store, const store::RetentionPolicy& policy) {
  (void)store::prune_message_log(store, policy);
  (void)store::purge_expired_kv(store);
}

boost::asio::awaitable<void> run_storage_maintenance(std::shared_ptr<store::Store> store,
                                                     store::RetentionPolicy policy,
                                                     core::CancellationToken shutdown,
                                                     std::chrono::steady_clock::duration period) {
  // The first tick is due at once.
  core::IntervalTimer ticker(co_await boost::asio::this_coro::executor, period);
  while (co_await ticker.tick_until_cancelled(shutdown)) run_maintenance_pass(*store, policy);
}

}  // namespace velkor::console
