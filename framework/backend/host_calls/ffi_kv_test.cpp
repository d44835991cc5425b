// The apps' key-value requests on a real store whose clock the test sets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <limits>

#include "testing/ffi_test_support.h"

namespace velkor::host_calls {
namespace {

using namespace velkor::test;

class FfiKvTest : public FfiTest {
 protected:
  v2::KvSetResponse set(const std::string& key, const std::string& value,
                        std::int64_t ttl_seconds = 0, const HostApi* as = nullptr) {
    v2::FfiRequest r;
    r.mutable_kv_set()->set_key(key);
    r.mutable_kv_set()->set_value(value);
    r.mutable_kv_set()->set_ttl_seconds(ttl_seconds);
    auto response = call(as ? *as : api_, r);
    EXPECT_EQ(response.result_case(), v2::FfiResponse::kKvSet);
    return response.kv_set();
  }
  v2::KvGetResponse get(const std::string& key, const HostApi* as = nullptr) {
    v2::FfiRequest r;
    r.mutable_kv_get()->set_key(key);
    return call(as ? *as : api_, r).kv_get();
  }
  v2::KvListResponse list(const std::string& prefix, const std::string& cursor, int limit) {
    v2::FfiRequest r;
    r.mutable_kv_list()->set_prefix(prefix);
    r.mutable_kv_list()->set_cursor(cursor);
    r.mutable_kv_list()->set_limit(limit);
    return call(api_, r).kv_list();
  }
  static std::vector<std::string> keys(const v2::KvListResponse& r) {
    return {r.keys().begin(), r.keys().end()};
  }
  // Rows of the app_kv table for `ns`, expired ones included.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows(const std::string& ns) {
    return store_->with_connection([&](store::Connection& db) {
      std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
      auto stmt = db.prepare("SELECT key, expires_at FROM app_kv WHERE namespace=?1 ORDER BY key");
      EXPECT_TRUE(stmt && stmt->bind_text(1, ns));
      while (stmt->step().value_or(false)) {
        out.emplace_back(*stmt->column_text(0), *stmt->column_optional_int64(1));
      }
      return out;
    });
  }

  HostApi api_ = context_for("app", {"kv"});
};

TEST_F(FfiKvTest, SetGetDeleteAndNamespaces) {
  EXPECT_FALSE(set("k", "v1").has_error());
  auto got = get("k");
  EXPECT_TRUE(got.found());
  EXPECT_EQ(got.value(), "v1");
  // An empty value is found; a missing key is not.
  EXPECT_FALSE(set("empty", "").has_error());
  EXPECT_TRUE(get("empty").found());
  EXPECT_FALSE(get("missing").found());
  // Another app sees its own value under the same key.
  const HostApi other = context_for("other", {"kv"});
  EXPECT_FALSE(get("k", &other).found());
  set("k", "v2", 0, &other);
  EXPECT_EQ(get("k").value(), "v1");
  EXPECT_EQ(get("k", &other).value(), "v2");
  // Delete, also of a missing key.
  v2::FfiRequest del;
  del.mutable_kv_delete()->set_key("k");
  for (int i = 0; i < 2; ++i) {
    auto response = call(api_, del);
    EXPECT_EQ(response.result_case(), v2::FfiResponse::kKvDelete);
    EXPECT_FALSE(response.kv_delete().has_error());
  }
  EXPECT_FALSE(get("k").found());
  EXPECT_TRUE(get("k", &other).found());
}

TEST_F(FfiKvTest, ValueSizeLimit) {
  EXPECT_FALSE(set("big", std::string(1048576, 'x')).has_error());
  EXPECT_EQ(get("big").value().size(), 1048576u);
  const auto refused = set("big", std::string(1048577, 'y'));
  EXPECT_EQ(refused.error().code(), 1004);
  EXPECT_EQ(refused.error().message(), "KV 值超限: 1048577 字节 > 1MB");
  EXPECT_FALSE(refused.error().retryable());
  EXPECT_EQ(get("big").value()[0], 'x');
}

TEST_F(FfiKvTest, TimeToLive) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string key;
    std::int64_t ttl_seconds;
    std::optional<std::int64_t> expires_at;
  };
  const Case cases[] = {
      {"one", 1, kStartMs + 1000},
      {"zero", 0, std::nullopt},
      {"negative", -5, std::nullopt},
      // Far-off expiries saturate instead of wrapping into the past.
      {"huge", kMax, kMax},
      {"big", kMax / 1000, kMax},
  };
  for (const auto& c : cases) EXPECT_FALSE(set(c.key, "v", c.ttl_seconds).has_error()) << c.key;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> want;
  for (const auto& c : cases) want.emplace_back(c.key, c.expires_at);
  std::ranges::sort(want);
  EXPECT_EQ(rows("app"), want);

  clock_.advance(999);
  EXPECT_TRUE(get("one").found());
  clock_.advance(1);
  // Expired on read: not found, and the row is gone.
  EXPECT_FALSE(get("one").found());
  for (const auto& [key, expires_at] : rows("app")) EXPECT_NE(key, "one");
  clock_.advance(365LL * 86400000);
  for (const char* key : {"zero", "negative", "huge", "big"}) EXPECT_TRUE(get(key).found()) << key;

  // A set without ttl removes an earlier expiry.
  set("again", "v", 1);
  set("again", "w");
  clock_.advance(5000);
  EXPECT_EQ(get("again").value(), "w");
}

TEST_F(FfiKvTest, ReadsSeeTheirOwnWritesAndAnExpiredReadNeverRemovesANewerValue) {
  // Several app threads at once, each setting then reading its own key: every read returns the
  // value just written (reads run beside the writer, not behind it).
  std::vector<std::future<std::string>> apps;
  for (int t = 0; t < 6; ++t) {
    apps.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      const HostApi api = context_for("app" + std::to_string(t), {"kv"});
      for (int n = 0; n < 40; ++n) {
        const std::string value = std::to_string(n);
        if (set("k", value, 0, &api).has_error()) return "set failed";
        const auto got = get("k", &api);
        if (!got.found() || got.value() != value) return "wrote " + value + ", read " + got.value();
      }
      return "";
    }));
  }
  for (auto& app : apps) EXPECT_EQ(app.get(), "");

  // A read that finds an expired row races a set of a new value for the same key: whatever
  // the order, the new value stays.
  for (int round = 0; round < 30; ++round) {
    set("race", "old", 1);
    clock_.advance(1000);
    std::latch go(2);
    auto reader = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return get("race");
    });
    auto writer = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return set("race", "new");
    });
    const auto read = reader.get();
    EXPECT_FALSE(writer.get().has_error());
    if (read.found()) {
      EXPECT_EQ(read.value(), "new");
    }
    ASSERT_EQ(get("race").value(), "new") << "round " << round;
  }
}

TEST_F(FfiKvTest, ListingPrefixesAndPageSizes) {
  for (const char* key : {"a_bc", "axbc", "50%x", "50x", "A_BD", "b\\c", "b\\\\"}) set(key, "v");
  EXPECT_EQ(keys(list("a_b", "", 0)), (std::vector<std::string>{"A_BD", "a_bc"}));
  EXPECT_EQ(keys(list("50%", "", 0)), (std::vector<std::string>{"50%x"}));
  EXPECT_EQ(keys(list("b\\", "", 0)), (std::vector<std::string>{"b\\\\", "b\\c"}));

  for (int i = 0; i < 1200; ++i) set(fmt::format("p{:04}", i), "v");
  struct Case {
    int limit;
    std::size_t page;
  };
  for (const Case& c : {Case{0, 100}, Case{-3, 100}, Case{7, 7}, Case{5000, 1000}}) {
    const auto page = list("p", "", c.limit);
    EXPECT_EQ(page.keys_size(), static_cast<int>(c.page)) << c.limit;
    EXPECT_EQ(page.next_cursor(), page.keys(page.keys_size() - 1)) << c.limit;
  }
}

TEST_F(FfiKvTest, PagingNeverSkipsALiveKey) {
  // Three live keys, limit 2: a full page with a cursor, then the rest without one.
  for (const char* key : {"k1", "k2", "k3"}) set(key, "v");
  auto first = list("k", "", 2);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(first.next_cursor(), "k2");
  auto second = list("k", first.next_cursor(), 2);
  EXPECT_EQ(keys(second), (std::vector<std::string>{"k3"}));
  EXPECT_EQ(second.next_cursor(), "");

  // Expired rows (not yet purged) neither show up nor count towards a page, and live keys
  // behind them are still reached, page after page.
  for (const char* key : {"m1", "m4", "m6", "m7"}) set(key, "v");
  for (const char* key : {"m2", "m3", "m5"}) set(key, "v", 1);
  clock_.advance(1000);
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    const auto page = list("m", cursor, 2);
    ASSERT_FALSE(page.has_error());
    EXPECT_LE(page.keys_size(), 2);
    for (const auto& key : page.keys()) seen.push_back(key);
    cursor = page.next_cursor();
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m4", "m6", "m7"}));
  EXPECT_EQ(rows("app").size(), 10u);  // listing removes nothing
}

TEST_F(FfiKvTest, CapabilityAndStoreFailures) {
  const HostApi plain = context_for("plain", {"send"});
  v2::FfiRequest r;
  r.mutable_kv_list();
  const auto refused = call(plain, r);
  EXPECT_EQ(refused.kv_list().error().code(), 1201);
  EXPECT_EQ(refused.kv_list().error().message(), "未声明 kv 能力组（manifest.capabilities）");

  set("k", "v", 1);
  clock_.advance(1000);
  ASSERT_TRUE(
      store_->with_connection([](store::Connection& db) { return db.exec("DROP TABLE app_kv"); }));
  // A failing read is "not found"; writes and listings report the store's text, retryable.
  const auto got = get("k");
  EXPECT_FALSE(got.found());
  EXPECT_FALSE(got.has_error());
  const auto failed = set("k", "v");
  EXPECT_EQ(failed.error().code(), 1003);
  EXPECT_TRUE(failed.error().retryable());
  EXPECT_TRUE(failed.error().message().starts_with("存储错误: ")) << failed.error().message();
  const auto listed = list("", "", 0);
  EXPECT_EQ(listed.error().code(), 1003);
  EXPECT_EQ(listed.keys_size(), 0);
}

}  // namespace
}  // namespace velkor::host_calls
