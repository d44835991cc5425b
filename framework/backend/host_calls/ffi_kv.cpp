// The app's private key-value store: the app_kv rows whose namespace is the app's name.
#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/saturating.h"
#include "host_calls/ffi_error.h"
#include "host_calls/ffi_handlers.h"
#include "store/like_pattern.h"
#include "store/store.h"

namespace velkor::host_calls::handlers {
namespace {

// When a listing's limit is zero or negative, the page holds kDefaultPage keys. Any larger limit
// is capped at kMaxPage, so limits 0, -3, 7 and 5000 give pages of 100, 100, 7 and 1000.
constexpr std::int32_t kDefaultPage = 100;
constexpr std::int32_t kMaxPage = 1000;

// The capability check runs before the handle check, so an app without "kv" gets 1201 even when
// the store is missing. On true the response already holds the error and the caller returns it at
// once.
template <class Response>
bool refuse_without_kv(const FfiContext& context, Response& response) {
  if (!capability_declared(context.capabilities, "kv")) {
    *response.mutable_error() = capability_error("kv");
    return true;
  }
  if (!context.host || !context.host->store) {
    *response.mutable_error() = unavailable("kv");
    return true;
  }
  return false;
}

// Only an oversized value maps to 1004, which framework_error marks not retryable. Every other
// store failure becomes a retryable 1003 carrying the store's own text.
v2::FfiError store_failure(const store::StoreError& error) {
  const std::int32_t code =
      error.kind == store::StoreError::Kind::kValueTooLarge ? kErrBadRequest : kErrRetryable;
  return framework_error(code, error.to_string());
}

// The span views the string's bytes in place, so it stays valid only while `value` lives; here
// that is the request, which outlives the statement.
std::span<const std::uint8_t> bytes_of(const std::string& value) {
  return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

// A row without an expiry never expires. At equality it is already expired (expires_at 6000, now
// 6000), the same bound as the DELETE's `expires_at <= ?3`.
bool expired(std::optional<std::int64_t> expires_at, std::int64_t now) {
  return expires_at && now >= *expires_at;
}

}  // namespace

// The value is read on a reader connection and returned only if still live. An expired row costs
// one conditional delete on the writer and answers "not found".
v2::KvGetResponse kv_get(const FfiContext& context, const v2::KvGetRequest& request) {
  v2::KvGetResponse response;
  if (refuse_without_kv(context, response)) return response;
  // A value read on a reader connection, with its expiry.
  struct Read {
    std::vector<std::uint8_t> value;
    std::optional<std::int64_t> expires_at;
  };
  using Found = std::optional<std::vector<std::uint8_t>>;
  auto read = context.host->store->with_read_connection(
      [&](store::Connection& db) -> std::expected<std::optional<Read>, store::StoreError> {
        auto select =
            db.prepare_cached("SELECT value, expires_at FROM app_kv WHERE namespace=?1 AND key=?2");
        // Every failure inside the select yields std::nullopt, so a read the store cannot do
        // answers "not found" with no error, as a missing row does.
        if (!select) return std::nullopt;
        if (!select->bind_text(1, context.app_name) || !select->bind_text(2, request.key())) {
          return std::nullopt;
        }
        auto row = select->step();
        // `!row` is a failed step and `!*row` is no matching row; both count as absent.
        if (!row || !*row) return std::nullopt;
        auto value = select->column_blob(0);
        auto expires_at = select->column_optional_int64(1);
        // `!expires_at` is a failed column read, not a NULL expiry; a NULL arrives as an empty
        // optional inside a good result.
        if (!value || !expires_at) return std::nullopt;
        return Read{std::move(*value), *expires_at};
      });
  // The answer starts as found-nothing-without-error, which stays the outcome for a missing row.
  std::expected<Found, store::StoreError> got = Found();
  if (!read) {
    got = std::unexpected(read.error());
  } else if (*read && !expired((*read)->expires_at, context.host->store->clock().now_ms())) {
    got = Found(std::move((*read)->value));
  } else if (*read) {
    // Removed only while still expired when the writer gets to it, so a value stored meanwhile
    // by another request is never the one removed.
    got = context.host->store->with_connection(
        [&](store::Connection& db) -> std::expected<Found, store::StoreError> {
          auto remove = db.prepare(
              "DELETE FROM app_kv WHERE namespace=?1 AND key=?2 AND expires_at IS NOT NULL "
              "AND expires_at <= ?3");
          if (!remove) return std::unexpected(remove.error());
          if (auto r = remove->bind_text(1, context.app_name); !r) return std::unexpected(r.error());
          if (auto r = remove->bind_text(2, request.key()); !r) return std::unexpected(r.error());
          if (auto r = remove->bind_int64(3, db.now_ms()); !r) return std::unexpected(r.error());
          if (auto r = remove->run(); !r) return std::unexpected(r.error());
          // The answer is "not found" whether or not the delete removed anything.
          return Found();
        });
  }
  // Errors from the reader or the conditional delete both go through store_failure; a found
  // value's bytes are copied into the response string.
  if (!got) {
    *response.mutable_error() = store_failure(got.error());
  } else if (*got) {
    response.set_found(true);
    response.set_value(std::string((*got)->begin(), (*got)->end()));
  }
  return response;
}

v2::KvSetResponse kv_set(const FfiContext& context, const v2::KvSetRequest& request) {
  v2::KvSetResponse response;
  if (refuse_without_kv(context, response)) return response;
  // The size limit is checked before the store is touched. At 1048576 bytes the value is stored,
  // at 1048577 the app gets a non-retryable 1004 and the old value stays.
  if (request.value().size() > store::kMaxKvValueBytes) {
    *response.mutable_error() =
        ffi_error(kErrBadRequest, fmt::format("KV 值超限: {} 字节 > 1MB", request.value().size()));
    return response;
  }
  auto set = context.host->store->with_connection(
      [&](store::Connection& db) -> std::expected<void, store::StoreError> {
        std::optional<std::int64_t> expires_at;
        // A ttl of zero or below binds NULL, meaning no expiry. Otherwise, with now 5000 and ttl
        // 1, expires_at is 6000. A ttl near the int64 maximum saturates to the maximum rather than
        // wrapping into the past.
        if (request.ttl_seconds() >= 1) {
          expires_at =
              core::saturating_add(db.now_ms(), core::saturating_mul(request.ttl_seconds(), 1000));
        }
        // The upsert replaces value and expiry together, so a later set without ttl clears an
        // earlier expiry.
        auto stmt = db.prepare_cached(
            "INSERT INTO app_kv(namespace,key,value,expires_at) VALUES(?1,?2,?3,?4)\n"
            "ON CONFLICT(namespace,key) DO UPDATE SET value=excluded.value, "
            "expires_at=excluded.expires_at");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto r = stmt->bind_text(1, context.app_name); !r) return r;
        if (auto r = stmt->bind_text(2, request.key()); !r) return r;
        if (auto r = stmt->bind_blob(3, bytes_of(request.value())); !r) return r;
        if (auto r = stmt->bind_optional_int64(4, expires_at); !r) return r;
        return stmt->run();
      });
  if (!set) *response.mutable_error() = store_failure(set.error());
  return response;
}

// The delete is handed to store::delete_app_kv. Deleting a key that does not exist reports no
// error.
v2::KvDeleteResponse kv_delete(const FfiContext& context, const v2::KvDeleteRequest& request) {
  v2::KvDeleteResponse response;
  if (refuse_without_kv(context, response)) return response;
  auto removed = store::delete_app_kv(*context.host->store, context.app_name, request.key());
  if (!removed) *response.mutable_error() = store_failure(removed.error());
  return response;
}

// The query fetches one row beyond the page to learn whether another page follows, without
// counting rows.
v2::KvListResponse kv_list(const FfiContext& context, const v2::KvListRequest& request) {
  v2::KvListResponse response;
  if (refuse_without_kv(context, response)) return response;
  const std::int32_t page =
      request.limit() <= 0 ? kDefaultPage : std::min(request.limit(), kMaxPage);
  // Expired rows are left out by the query itself, so the page + 1 rows fetched are all live:
  // a next page exists exactly when a live key follows the page, and none is skipped.
  auto keys = context.host->store->with_read_connection(
      [&](store::Connection& db) -> std::expected<std::vector<std::string>, store::StoreError> {
        auto stmt = db.prepare(
            "SELECT key FROM app_kv\n"
            "WHERE namespace=?1 AND key LIKE ?2 ESCAPE '\\' AND key > ?3\n"
            "AND (expires_at IS NULL OR expires_at > ?5)\n"
            "ORDER BY key LIMIT ?4");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto r = stmt->bind_text(1, context.app_name); !r) return std::unexpected(r.error());
        // The prefix is turned into an escaped LIKE pattern, so `%`, `_` and `\` in it match only
        // themselves. Letters still match in either case: prefix "a_b" lists both "A_BD" and
        // "a_bc".
        if (auto r = stmt->bind_text(2, store::like_prefix_pattern(request.prefix())); !r) {
          return std::unexpected(r.error());
        }
        // The cursor is the last key of the previous page; `key > cursor` resumes right after it.
        if (auto r = stmt->bind_text(3, request.cursor()); !r) return std::unexpected(r.error());
        if (auto r = stmt->bind_int64(4, std::int64_t{page} + 1); !r) {
          return std::unexpected(r.error());
        }
        if (auto r = stmt->bind_int64(5, db.now_ms()); !r) return std::unexpected(r.error());
        std::vector<std::string> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          auto key = stmt->column_text(0);
          if (!key) return std::unexpected(key.error());
          out.push_back(std::move(*key));
        }
        return out;
      });
  if (!keys) {
    *response.mutable_error() = store_failure(keys.error());
    return response;
  }
  // For example, limit 2 over k1, k2 and k3 fetches all three, keeps k1 and k2, and sets cursor
  // "k2". The next call gets only k3 and no cursor, because a short fetch leaves next_cursor
  // empty.
  const bool more = keys->size() > static_cast<std::size_t>(page);
  if (more) {
    keys->resize(static_cast<std::size_t>(page));
    response.set_next_cursor(keys->back());
  }
  for (auto& key : *keys) response.add_keys(std::move(key));
  return response;
}

}  // namespace velkor::host_calls::handlers
