// The host's view of the passive-reply credentials that the event pipeline registers for every
// inbound event that can be answered: one use is taken per passive reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace velkor::host_calls {

class ReplyCredentials {
 public:
  virtual ~ReplyCredentials() = default;

  // Takes one use of the credential registered for (bot_id, id) when now < its expiry and uses
  // remain, and returns its msg_seq (1, 2, 3 … in order of consumption). Otherwise removes the
  // entry (when there is one) and returns none. Check and update are one step: two callers
  // never both take the last use.
  virtual std::optional<std::uint64_t> consume(std::string_view bot_id, std::string_view id,
                                               std::int64_t now) = 0;
};

// Adapts any shared table with a member consume(bot_id, id, now) of that contract (the
// pipeline's credential table) without this module depending on its owner.
template <class Table>
std::shared_ptr<ReplyCredentials> reply_credentials_over(std::shared_ptr<Table> table) {
  class Adapter final : public ReplyCredentials {
   public:
    explicit Adapter(std::shared_ptr<Table> t) : table_(std::move(t)) {}
    std::optional<std::uint64_t> consume(std::string_view bot_id, std::string_view id,
                                         std::int64_t now) override {
      return table_->consume(bot_id, id, now);
    }

   private:
    std::shared_ptr<Table> table_;
  };
  return std::make_shared<Adapter>(std::move(table));
}

}  // namespace velkor::host_calls
