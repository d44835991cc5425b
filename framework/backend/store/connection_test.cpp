/*
 * Exercises Connection, Statement and Transaction against a store set up by the StoreTest fixture.
 * The tests cover the type checks on column reads and the column name in their errors, exact round
 * trips of bound values, the single-statement rule of prepare, rollback unless committed, the
 * store clock, and how prepare_cached keeps, reuses and unbinds statements by their text.
 */
#include "store/connection.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::query_column;
using test::TempDir;

class ConnectionTest : public test::StoreTest {};

enum class Read { kInt64, kOptionalInt64, kText, kOptionalText, kBlob };

// One table row: the value of expr is selected as column v and read with read, and ok says whether
// that read must succeed.
struct ColumnCase {
  const char* expr;  // a SELECT expression producing one value
  Read read;
  bool ok;
  const char* error_part;  // a part of the error text when !ok
};

TEST_F(ConnectionTest, ColumnReadsAcceptOnlyTheirOwnTypeAndNullOnlyWhenOptional) {
  // Each type is tried against the reads for other types and against NULL, which only the optional
  // reads accept. The error parts match the type names the column check writes.
  const ColumnCase cases[] = {
      {"42", Read::kInt64, true, ""},
      {"'42'", Read::kInt64, false, "应为 INTEGER，实为 TEXT"},
      {"4.5", Read::kInt64, false, "应为 INTEGER，实为 REAL"},
      {"NULL", Read::kInt64, false, "应为 INTEGER，实为 NULL"},
      {"NULL", Read::kOptionalInt64, true, ""},
      {"x'01'", Read::kOptionalInt64, false, "实为 BLOB"},
      {"'text'", Read::kText, true, ""},
      {"7", Read::kText, false, "应为 TEXT，实为 INTEGER"},
      {"x'41'", Read::kText, false, "应为 TEXT，实为 BLOB"},
      {"NULL", Read::kText, false, "应为 TEXT，实为 NULL"},
      {"NULL", Read::kOptionalText, true, ""},
      {"7", Read::kOptionalText, false, "实为 INTEGER"},
      {"x'0102'", Read::kBlob, true, ""},
      {"'ab'", Read::kBlob, false, "应为 BLOB，实为 TEXT"},
      {"NULL", Read::kBlob, false, "应为 BLOB，实为 NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // Each case runs in its own connection callback and returns the error text, empty on success,
    // so the checks below compare one string.
    auto error = store_->with_connection([&](Connection& db) -> std::string {
      auto stmt = db.prepare(std::string("SELECT ") + c.expr + " AS v");
      if (!stmt) return "prepare: " + stmt.error().message;
      auto row = stmt->step();
      if (!row || !*row) return "no row";
      switch (c.read) {
        case Read::kInt64:
          // On failure the read is repeated only to take its error message; the check is const, so
          // the second call meets the same column and gives the same error.
          return stmt->column_int64(0) ? "" : stmt->column_int64(0).error().message;
        case Read::kOptionalInt64:
          return stmt->column_optional_int64(0) ? ""
                                                : stmt->column_optional_int64(0).error().message;
        case Read::kText:
          return stmt->column_text(0) ? "" : stmt->column_text(0).error().message;
        case Read::kOptionalText:
          return stmt->column_optional_text(0) ? "" : stmt->column_optional_text(0).error().message;
        case Read::kBlob:
          return stmt->column_blob(0) ? "" : stmt->column_blob(0).error().message;
      }
      return "unreachable";
    });
    if (c.ok) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      // The expression is aliased AS v, so every type error must carry "(v)".
      EXPECT_NE(error.find("(v)"), std::string::npos) << "names the column: " << error;
    }
  }
}

TEST_F(ConnectionTest, ValuesRoundTripExactly) {
  store_->with_connection([](Connection& db) {
    auto stmt = db.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6");
    ASSERT_TRUE(stmt);
    // A NUL in the middle checks that text is bound and read by its length rather than up to the
    // first NUL.
    const std::string text_with_nul("a\0b", 3);
    // The smallest int64 checks that the value is not narrowed on the way through.
    ASSERT_TRUE(stmt->bind_int64(1, std::numeric_limits<std::int64_t>::min()));
    ASSERT_TRUE(stmt->bind_text(2, text_with_nul));
    ASSERT_TRUE(stmt->bind_blob(3, {}));  // an empty value stays a BLOB, not NULL
    ASSERT_TRUE(stmt->bind_optional_text(4, std::nullopt));
    ASSERT_TRUE(stmt->bind_optional_int64(5, 7));
    ASSERT_TRUE(stmt->bind_text(6, ""));
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->column_int64(0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(stmt->column_text(1), text_with_nul);
    EXPECT_EQ(stmt->column_blob(2), std::vector<std::uint8_t>{});
    EXPECT_EQ(stmt->column_optional_text(3).value(), std::nullopt);
    EXPECT_EQ(stmt->column_optional_int64(4).value(), 7);
    EXPECT_EQ(stmt->column_text(5), "");
    EXPECT_EQ(stmt->step(), false);
    // After the step that returns false no row is ready, so the column check rejects the read.
    EXPECT_FALSE(stmt->column_int64(0).has_value()) << "no row is ready after the last step";
  });
}

TEST_F(ConnectionTest, PrepareRefusesMoreThanOneStatementAndBadSql) {
  store_->with_connection([](Connection& db) {
    auto two = db.prepare("SELECT 1; DELETE FROM framework_config");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message, "一次只能准备一条语句");

    // Text after the first statement that is only a comment compiles to nothing, so it is
    // accepted.
    EXPECT_TRUE(db.prepare("SELECT 1; -- trailing comment\n").has_value());

    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

    auto stmt = db.prepare("SELECT ?1");
    ASSERT_TRUE(stmt);
    // The statement has one parameter, so binding index 2 fails in SQLite.
    EXPECT_FALSE(stmt->bind_int64(2, 1).has_value()) << "parameter out of range";
  });
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  store_->with_connection([](Connection& db) {
    {
      // The block ends without a commit, so the destructor rolls back and 'dropped' never reaches
      // the table.
      auto tx = Transaction::begin(db);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(db.exec("INSERT INTO framework_config VALUES ('dropped', 'v', 1)"));
    }
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO framework_config VALUES ('kept', 'v', 1)"));
    ASSERT_TRUE(tx->commit());
    // The first commit clears the transaction, so a second commit is an error.
    EXPECT_FALSE(tx->commit().has_value());
  });
  // Only the committed row is left, and query_column reads it after with_connection has returned.
  EXPECT_EQ(query_column(*store_, "SELECT key FROM framework_config"), "kept");
}

TEST_F(ConnectionTest, ConnectionCarriesTheStoreClock) {
  TempDir dir;
  core::ManualClock clock(12345);
  // A store opened with a manual clock set to 12345 must hand that same time to its connections.
  auto store = open_store(dir.path() / "c.db", clock);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->with_connection([](Connection& db) { return db.now_ms(); }), 12345);
}

// Kept statements are found by their exact text, come back with no value bound, and a text in
// use twice at once gets a statement of its own for the second use.
TEST_F(ConnectionTest, CachedStatementsAreFoundByTheirTextAndComeBackUnbound) {
  auto got = store_->with_connection([](Connection& db) -> std::string {
    std::string out;
    auto value = [&](Statement& stmt) {
      auto row = stmt.step();
      if (!row || !*row) return std::string("no row");
      auto v = stmt.column_optional_int64(0);
      if (!v) return v.error().message;
      return *v ? std::to_string(**v) : std::string("NULL");
    };
    // Each text is used twice, so the second round finds the statements kept by the first round.
    for (const char* sql : {"SELECT ?1", "SELECT ?1 + 1", "SELECT ?1", "SELECT ?1 + 1"}) {
      {
        auto stmt = db.prepare_cached(sql);
        if (!stmt) return stmt.error().message;
        // For "SELECT ?1" the cache holds nothing yet, so stmt is fresh and reads NULL. again also
        // finds nothing to take, compiles another statement and binds it to 7. At the end of the
        // block again is handed back first and kept, and stmt is finalised.
        out += value(*stmt) + ",";  // nothing bound: NULL
        auto again = db.prepare_cached(sql);
        if (!again || !again->bind_int64(1, 7)) return "second use";
        out += value(*again) + ",";
      }
      // A different text in use at the same time must not disturb the lookup for sql.
      auto other = db.prepare_cached("SELECT 0");
      if (!other) return other.error().message;
      // The lookup is by content, so a separately built string finds the statement kept above,
      // whose earlier 7 was cleared. Bound to 1, it reads 1.
      auto next = db.prepare_cached(std::string(sql));  // the same text, from another string
      if (!next || !next->bind_int64(1, 1)) return "third use";
      out += value(*next) + ";";
    }
    return out;
  });
  // "SELECT ?1 + 1" gives NULL, 8 and 2, since NULL plus one stays NULL. The second round repeats
  // the first, which shows that kept statements come back unbound.
  EXPECT_EQ(got, "NULL,7,1;NULL,8,2;NULL,7,1;NULL,8,2;");
}

}  // namespace
}  // namespace velkor::store
