// The RAII layer on a bare connection: binding, column reads, timestamps,
// the statement cache, the query helpers and their error texts.
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Checks the layer over SQLite from both ends: values are bound into statements, rows are read
// back through Row, and failures return as a Result or Status with a kind and a message. Each test
// gets its own database file with one scratch table, opened directly as a Connection without the
// migrated schema. Most tests go through the query helpers; those concerned with the state of a
// statement use Prepare, Step and CurrentRow. Prepared statements are shared through the
// connection's cache, so several tests check that one use leaves nothing behind for the next.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::Open(dir_.File("layer.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    conn_ = std::move(*opened);
    // Column v has no declared type, so SQLite stores what is bound without converting it.
    // DATETIME gives ts numeric affinity, which leaves a timestamp text as text because it does
    // not read as a number.
    ASSERT_TRUE(conn_->ExecScript("CREATE TABLE t (k TEXT, v, ts DATETIME)"));
  }

  // typeof() and quote() of one bound value, as SQLite sees it.
  template <typename T>
  std::pair<std::string, std::string> Bound(const T& value) {
    // ?1 appears twice but is a single parameter, so one argument supplies both columns.
    auto r = conn_->QueryOne(
        "SELECT typeof(?1), quote(?1)", [](const Row& row) { return std::pair{row.Text(0), row.Text(1)}; }, value);
    EXPECT_TRUE(r) << r.error().message;
    // After a failure the empty pair makes the caller's comparison fail too, without reading a
    // value that is not there.
    return r.value_or(std::pair<std::string, std::string>{});
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file. Keep dir_ declared first.
  TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

using P = std::pair<std::string, std::string>;

TEST_F(SqliteTest, BindsEachKindOfValueAsItsColumnType) {
  // quote() doubles the inner apostrophe, which is why the expected text has two.
  EXPECT_EQ(Bound(std::string("it's")), (P{"text", "'it''s'"}));
  EXPECT_EQ(Bound(std::string_view("sv")), (P{"text", "'sv'"}));
  EXPECT_EQ(Bound("literal"), (P{"text", "'literal'"}));
  EXPECT_EQ(Bound(std::string()), (P{"text", "''"}));  // empty text is not NULL
  EXPECT_EQ(Bound(std::optional<std::string>()), (P{"null", "NULL"}));
  EXPECT_EQ(Bound(std::optional<std::string>("")), (P{"text", "''"}));
  EXPECT_EQ(Bound(std::nullopt), (P{"null", "NULL"}));
  // SQLite has no boolean storage class; true and false become 1 and 0.
  EXPECT_EQ(Bound(true), (P{"integer", "1"}));
  EXPECT_EQ(Bound(false), (P{"integer", "0"}));
  // This is -(2^53 + 1), which a double cannot hold. It would come back changed if integers passed
  // through floating point.
  EXPECT_EQ(Bound(int64_t{-9007199254740993}), (P{"integer", "-9007199254740993"}));
  EXPECT_EQ(Bound(42), (P{"integer", "42"}));
  // 1740830587 is 12:03:07 UTC; the offset of 7200 seconds moves the written clock time to
  // 14:03:07 and adds +02:00. The 500000000 nanoseconds are written as .5, without trailing zeros.
  EXPECT_EQ(Bound(Timestamp{1740830587, 500000000, 7200}), (P{"text", "'2025-03-01 14:03:07.5+02:00'"}));
  EXPECT_EQ(Bound(std::optional<Timestamp>()), (P{"null", "NULL"}));
  EXPECT_EQ(Bound(SqlValue()), (P{"null", "NULL"}));
  EXPECT_EQ(Bound(SqlValue(int64_t{7})), (P{"integer", "7"}));
  // A value is never spliced into the statement: SQL in it stays data.
  EXPECT_EQ(Bound(std::string("x'); DROP TABLE t; --")), (P{"text", "'x''); DROP TABLE t; --'"}));
}

TEST_F(SqliteTest, VectorsAndArgumentListsFillConsecutiveParameters) {
  std::vector<std::string> ids{"a", "b", "c"};
  // One argument may fill several parameters: "first" takes the first placeholder and the three
  // ids take the other three.
  auto joined = conn_->QueryText("SELECT ? || '|' || ? || '|' || ? || '|' || ?", "first", ids);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, "first|a|b|c");

  // A SqlArgs list spreads the same way while each element keeps its own type; the default
  // SqlValue is NULL.
  SqlArgs args{SqlValue("x"), SqlValue(int64_t{2}), SqlValue()};
  auto types = conn_->QueryText("SELECT typeof(?) || typeof(?) || typeof(?)", args);
  ASSERT_TRUE(types) << types.error().message;
  EXPECT_EQ(*types, "textintegernull");
}

TEST_F(SqliteTest, WrongArgumentCountIsRefusedAndLeavesNothingBound) {
  // SQLite itself would treat the missing parameter as NULL and run the statement, so the layer
  // has to compare the counts.
  auto r = conn_->QueryText("SELECT ? || ?", "only one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: expected 2 arguments, got 1");
  auto tooMany = conn_->Exec("INSERT INTO t (k) VALUES (?)", "a", "b");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "sql: expected 1 arguments, got 2");
  // The insert with one argument too many did not run. The fallback of -1 keeps a failed count
  // from passing as 0.
  EXPECT_EQ(conn_->QueryInt64("SELECT COUNT(*) FROM t").value_or(-1), 0);

  // The cached statement comes back with no value left from the failed use.
  auto stmt = conn_->Prepare("SELECT ? || ?");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_TRUE(stmt->CurrentRow().IsNull(0));
}

TEST_F(SqliteTest, ReadsColumnsOfEachKind) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (k, v) VALUES (?, ?)", "a", std::nullopt));
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (k, v) VALUES (?, ?)", "", int64_t{1}));
  struct R {
    std::string k;
    std::optional<std::string> v;
    bool flag;
  };
  // Column v is selected twice so that one stored value is read both as optional text and as a
  // boolean. Ordering by rowid keeps the insertion order that the indexes below rely on.
  auto rows = conn_->QueryAll("SELECT k, v, v FROM t ORDER BY rowid",
                              [](const Row& r) { return R{r.Text(0), r.OptText(1), r.Boolean(2)}; });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].k, "a");
  EXPECT_EQ((*rows)[0].v, std::nullopt);
  // NULL reads as false here, while OptText keeps it apart as nullopt.
  EXPECT_FALSE((*rows)[0].flag);
  EXPECT_EQ((*rows)[1].k, "");
  // The stored integer 1 is converted when text is asked for.
  EXPECT_EQ((*rows)[1].v, std::optional<std::string>("1"));
  EXPECT_TRUE((*rows)[1].flag);
}

TEST_F(SqliteTest, TimestampRoundTripKeepsInstantAndOffset) {
  Timestamp written{1740830587, 500000000, 7200};  // 2025-03-01 14:03:07.5 at +02:00
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (k, ts) VALUES ('x', ?)", written));
  EXPECT_EQ(conn_->QueryText("SELECT ts FROM t").value_or(""), "2025-03-01 14:03:07.5+02:00");
  auto read = conn_->QueryOne("SELECT ts FROM t", [](const Row& r) { return r.Time(0); });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, written);
  // Checked on its own, so the offset is pinned whether or not the equality above takes it into
  // account.
  EXPECT_EQ(read->offsetSeconds, 7200);
}

TEST_F(SqliteTest, TimestampColumnsOfOtherStorageClasses) {
  struct Case {
    const char* sql;
    Timestamp want;
  };
  // Numbers count from the Unix epoch. The 13-digit integer is taken as milliseconds, so
  // 1700000000123 gives 1700000000 seconds and 123000000 nanoseconds, and the fraction .25 gives
  // 250000000. Text without a zone is read as UTC, hence the same instant as the form with Z.
  const Case cases[] = {
      {"SELECT 1700000000", {1700000000, 0, 0}},
      {"SELECT 1700000000123", {1700000000, 123000000, 0}},
      {"SELECT 1700000000.25", {1700000000, 250000000, 0}},
      {"SELECT NULL", Timestamp{}},
      {"SELECT '2025-03-01 12:03:07'", {1740830587, 0, 0}},
      {"SELECT '2025-03-01T12:03:07Z'", {1740830587, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto t = conn_->QueryOne(c.sql, [](const Row& r) { return r.Time(0); });
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(t->offsetSeconds, 0);
  }
}

TEST_F(SqliteTest, SingleRowReadsReportNoRowsAndListsComeBackEmpty) {
  auto one = conn_->QueryOne("SELECT k FROM t WHERE k = ?", [](const Row& r) { return r.Text(0); }, "absent");
  ASSERT_FALSE(one);
  // Callers can tell a missing row from a broken query by the kind, without looking at the
  // message.
  EXPECT_TRUE(one.error().IsNotFound());
  EXPECT_EQ(one.error().message, "sql: no rows in result set");

  auto all = conn_->QueryAll("SELECT k FROM t", [](const Row& r) { return r.Text(0); });
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->empty());
}

TEST_F(SqliteTest, ReadersMayFailAndTheFailureIsReturned) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES ('bad')"));
  // The return type is spelled out because Fail alone does not say what a successful read would
  // yield. One failing row fails the whole query, and the caller gets the reader's own error.
  auto rows = conn_->QueryAll(
      "SELECT k FROM t", [](const Row& r) -> Result<int> { return Fail(InvalidError("unknown value " + r.Text(0))); });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "unknown value bad");
  // An explicit record type works as well.
  auto one = conn_->QueryOne<std::string>("SELECT k FROM t", [](const Row& r) { return r.Text(0); });
  EXPECT_EQ(one.value_or(""), "bad");
}

TEST_F(SqliteTest, SqliteMessagesComeBackUnchanged) {
  auto syntax = conn_->Exec("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");
  // The whole text is refused because of the second statement.
  auto twoStatements = conn_->Exec("DELETE FROM t; DROP TABLE t");
  ASSERT_FALSE(twoStatements);
  EXPECT_EQ(twoStatements.error().message, "sql: more than one statement in query");
  EXPECT_TRUE(conn_->QueryInt64("SELECT COUNT(*) FROM t").has_value());  // t is still there
}

TEST_F(SqliteTest, ChangesCountsTheRowsOfTheStatement) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES (?)", k));
  // Two of the three rows match; 'b' stays.
  EXPECT_EQ(conn_->ExecChanges("DELETE FROM t WHERE k IN (?, ?)", "a", "c").value_or(-1), 2);
  // A statement that matches nothing reports 0, not the 2 of the delete before it.
  EXPECT_EQ(conn_->ExecChanges("DELETE FROM t WHERE k = ?", "zzz").value_or(-1), 0);
}

TEST_F(SqliteTest, StatementsAreCachedAndComeBackReset) {
  // Outlives the block below for the sake of comparing addresses; nothing is run through it.
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn_->Prepare("SELECT ?");
    ASSERT_TRUE(stmt);
    first = stmt->Handle();
    ASSERT_TRUE(stmt->Bind("left over"));
    ASSERT_TRUE(stmt->Step().value_or(false));  // a row left pending
  }
  auto again = conn_->Prepare("SELECT ?");
  ASSERT_TRUE(again);
  // The same handle shows that the statement went back to the cache at the end of the block and
  // was not compiled again.
  EXPECT_EQ(again->Handle(), first);
  // Without a reset this step would carry on after the pending row and report the end instead of a
  // row.
  ASSERT_TRUE(again->Step().value_or(false));
  EXPECT_TRUE(again->CurrentRow().IsNull(0));  // bindings were cleared
}

TEST_F(SqliteTest, NestedQueryWithTheSameTextGetsItsOwnStatement) {
  for (const char* k : {"a", "b"}) ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES (?)", k));
  constexpr std::string_view kSql = "SELECT k FROM t ORDER BY k";
  // The outer statement is halfway through its rows when the reader runs the same text again. If
  // both shared one statement, the inner loop would rewind and use up the outer one. The expected
  // "a:2" and "b:2" show that the outer loop reaches both rows and that each inner query sees
  // both.
  auto pairs = conn_->QueryAll(kSql, [&](const Row& outer) -> Result<std::string> {
    auto inner = conn_->QueryAll(kSql, [](const Row& r) { return r.Text(0); });
    if (!inner) return Fail(inner.error());
    return outer.Text(0) + ":" + std::to_string(inner->size());
  });
  ASSERT_TRUE(pairs) << pairs.error().message;
  EXPECT_EQ(*pairs, (std::vector<std::string>{"a:2", "b:2"}));
}

TEST_F(SqliteTest, CacheEvictionSparesStatementsInUse) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES ('kept')"));
  auto held = conn_->Prepare("SELECT k FROM t");
  ASSERT_TRUE(held);
  // Each number makes a different statement text, and ten more than the cache holds force
  // evictions while the held statement is still out.
  for (size_t i = 0; i < Connection::kMaxCachedStatements + 10; ++i) {
    ASSERT_EQ(conn_->QueryInt64("SELECT " + std::to_string(i)).value_or(-1), static_cast<int64_t>(i));
  }
  // The held statement is first stepped here, after the evictions, so it must still be usable.
  auto row = held->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(held->CurrentRow().Text(0), "kept");
}

TEST_F(SqliteTest, TransactionOnABareConnection) {
  {
    // The lease only borrows the connection: the fixture still owns it and goes on using it after
    // the transaction ends.
    auto tx = Transaction::Begin(ConnectionLease::Borrow(*conn_));
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES ('gone')"));
  }  // not committed
  // Leaving the block without Commit rolled the insert back and closed the transaction, which also
  // lets the next Begin succeed.
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(conn_->QueryInt64("SELECT COUNT(*) FROM t").value_or(-1), 0);

  auto tx = Transaction::Begin(ConnectionLease::Borrow(*conn_));
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES ('kept')"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->Active());
  // Refused by the wrapper. Sent on to the connection, the insert would run outside any
  // transaction and be stored at once, and the count below would be 2.
  auto late = tx->Exec("INSERT INTO t (k) VALUES ('late')");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(conn_->QueryInt64("SELECT COUNT(*) FROM t").value_or(-1), 1);
}

// The kind of a failure comes from SQLite's result code, whichever call
// reported it; the message is SQLite's own and decides nothing.
TEST_F(SqliteTest, ErrorKindsFollowTheResultCode) {
  // Row c1 is what the uniqueness cases collide with. Inserts that omit n pass the CHECK, because
  // NULL > 0 is NULL and SQLite rejects a row only when the condition is false. The trigger copies
  // the wording of a uniqueness failure, so a classifier that went by the text would get that case
  // wrong.
  ASSERT_TRUE(
      conn_->ExecScript("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                        "CREATE TABLE child (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER CHECK (n > 0),"
                        " parent_id TEXT REFERENCES parent(id));"
                        "CREATE TRIGGER refuse_x BEFORE INSERT ON parent WHEN NEW.id = 'x'"
                        " BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: parent.id'); END;"
                        "INSERT INTO child (id, name, n) VALUES ('c1', 'taken', 1)"));
  struct Case {
    const char* name;
    // Deferred, so each statement runs inside the loop under its own trace.
    std::function<Status()> run;
    ErrorKind kind;
    bool unique;  // IsUniqueViolation
    const char* message;
  };
  // The first two cases each clash on one column only: c2 repeats the name, c1 repeats the id.
  // SQLite words a primary key clash as a UNIQUE failure, and it counts as one here. The foreign
  // key case needs enforcement switched on for this connection, since SQLite leaves it off by
  // default.
  const Case cases[] = {
      {"unique index", [&] { return conn_->Exec("INSERT INTO child (id, name) VALUES ('c2', 'taken')"); },
       ErrorKind::Constraint, true, "UNIQUE constraint failed: child.name"},
      {"primary key", [&] { return conn_->Exec("INSERT INTO child (id, name) VALUES ('c1', 'new')"); },
       ErrorKind::Constraint, true, "UNIQUE constraint failed: child.id"},
      {"not null", [&] { return conn_->Exec("INSERT INTO child (id) VALUES ('c3')"); }, ErrorKind::Constraint, false,
       "NOT NULL constraint failed: child.name"},
      {"check", [&] { return conn_->Exec("INSERT INTO child (id, name, n) VALUES ('c4', 'd', 0)"); },
       ErrorKind::Constraint, false, "CHECK constraint failed: n > 0"},
      {"foreign key", [&] { return conn_->Exec("INSERT INTO child (id, name, parent_id) VALUES ('c5', 'e', 'p')"); },
       ErrorKind::Constraint, false, "FOREIGN KEY constraint failed"},
      // A trigger's refusal is a constraint failure, whatever its text says.
      {"trigger", [&] { return conn_->Exec("INSERT INTO parent (id) VALUES ('x')"); }, ErrorKind::Constraint, false,
       "UNIQUE constraint failed: parent.id"},
      {"script", [&] { return conn_->ExecScript("INSERT INTO child (id, name) VALUES ('c6', 'taken')"); },
       ErrorKind::Constraint, true, "UNIQUE constraint failed: child.name"},
      {"no such table", [&] { return conn_->Exec("INSERT INTO nowhere VALUES (1)"); }, ErrorKind::Internal, false,
       "no such table: nowhere"},
      {"script syntax", [&] { return conn_->ExecScript("SELEKT 1"); }, ErrorKind::Internal, false,
       "near \"SELEKT\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_EQ(IsUniqueViolation(st.error()), c.unique);
    // Wrapping keeps what the test looks at.
    EXPECT_EQ(IsUniqueViolation(WrapError("context", st.error())), c.unique);
  }
  // A text that reads like a refusal is not one.
  EXPECT_FALSE(IsUniqueViolation(InternalError("UNIQUE constraint failed: child.name")));
  // The kind is set by the constructor used, so an Internal error stays Internal even with a
  // constraint's wording.
  EXPECT_FALSE(InternalError("UNIQUE constraint failed: child.name").IsConstraint());
}

}  // namespace
}  // namespace fernlow::store::testing
