// Opening the database file, the connection pool, and transactions over it.
#include "store/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Flattens the schema and the migration history into strings, so that two states of a database can
// be compared with a plain ==.
std::vector<std::string> SchemaSnapshot(Querier& q) {
  // COALESCE is needed because sqlite_master has a NULL sql for automatic indexes, and joining
  // text with NULL gives NULL. The applied_at values would show a migration recorded again. SQLite
  // raises schema_version on each schema change, so even dropping and recreating the same table
  // would show.
  auto rows = q.QueryAll(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master"
      " UNION ALL SELECT 'migration ' || version || ' ' || applied_at FROM schema_migrations"
      " UNION ALL SELECT 'schema_version ' || schema_version FROM pragma_schema_version",
      [](const Row& r) { return r.Text(0); });
  EXPECT_TRUE(rows) << rows.error().message;
  // A failed query gives an empty list, and two empty lists compare equal; the size check in
  // SecondOpenChangesNothing rules that out.
  return rows.value_or(std::vector<std::string>{});
}

TEST(DatabaseOpen, CreatesMissingDirectoriesAndAppliesAllMigrations) {
  TempDir dir;
  std::string path = dir.File("a/b/c/fernlow.db");
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;

  // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: no other thread may create files in between.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.File(sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The expected mode depends on who runs the test: a umask of 022 leaves 0755, one of 077
    // leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << sub;
  }

  auto versions = (*db)->QueryAll("SELECT version FROM schema_migrations WHERE applied_at != '' ORDER BY version",
                                  [](const Row& r) { return r.Int64(0); });
  ASSERT_TRUE(versions) << versions.error().message;
  // A new migration must be added to this list, or the test fails.
  EXPECT_EQ(*versions, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(DatabaseOpen, SecondOpenChangesNothing) {
  TempDir dir;
  std::string path = dir.File("fernlow.db");
  std::vector<std::string> before;
  {
    // The handle lives only in this block, so the first database is gone before the second Open,
    // which has just the file to go by.
    auto db = Database::Open(path);
    ASSERT_TRUE(db) << db.error().message;
    before = SchemaSnapshot(**db);
  }
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(SchemaSnapshot(**db), before);
  EXPECT_GT(before.size(), 30u);  // the snapshot saw the schema
}

TEST(DatabaseOpen, FailuresNameTheStepThatFailed) {
  TempDir dir;
  {
    // An SQLite file starts with a fixed header, which a run of 'x' does not match.
    std::ofstream notDb(dir.File("notes.db"));
    notDb << std::string(4096, 'x');
  }
  {
    std::ofstream plain(dir.File("plain"));
  }
  ASSERT_EQ(::mkdir(dir.File("adir").c_str(), 0755), 0);

  struct Case {
    std::string path;
    std::string want;
  };
  // The start of each message names the step: the path check, creating the directories, or the
  // first use of the file. When a directory cannot be made, the message names the component in the
  // way, "plain", and not the whole path asked for.
  const Case cases[] = {
      {dir.File("notes.db"), "ping database: file is not a database"},
      {dir.File("adir"), "ping database: unable to open database file"},
      {dir.File("plain/sub/fernlow.db"), "create db directory: mkdir " + dir.File("plain") + ": not a directory"},
      {"", "open database: a file path is required, got \"\""},
      {":memory:", "open database: a file path is required, got \":memory:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = Database::Open(c.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.want);
  }
  // The file that is not a database was left as it was.
  std::ifstream in(dir.File("notes.db"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(4096, 'x'));
}

using DatabaseTest = StoreTest;

TEST_F(DatabaseTest, EveryPooledConnectionCarriesTheSettings) {
  // Both leases are held at once; if the first were returned before the second Acquire, the pool
  // could hand out the same connection twice.
  auto first = Db().Acquire();
  auto second = Db().Acquire();
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->Get(), second->Get());
  EXPECT_GE(Db().OpenConnections(), 2u);

  // In SQLite the WAL mode is kept in the file, but foreign_keys and synchronous belong to the
  // connection, so each new one has to set them again. The fallbacks "" and -1 match no expected
  // value, so a failed query fails the check.
  for (Connection* conn : {first->Get(), second->Get()}) {
    EXPECT_EQ(conn->QueryText("PRAGMA journal_mode").value_or(""), "wal");
    EXPECT_EQ(conn->QueryInt64("PRAGMA foreign_keys").value_or(-1), 1);
    EXPECT_EQ(conn->QueryInt64("PRAGMA synchronous").value_or(-1), 1);  // NORMAL
    EXPECT_EQ(conn->QueryText("PRAGMA locking_mode").value_or(""), "normal");
  }
}

// A write that finds the write lock taken waits for it, retrying (which
// LastLockWait tells), and goes through once the lock is free.
TEST_F(DatabaseTest, AWriterWaitsForTheLockAnotherConnectionHolds) {
  auto holder = Db().Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec("INSERT INTO users (id, email) VALUES ('h', 'h@example.com')"));
  // Taken before the writer starts, so a LastLockWait at or after it cannot be left over from an
  // earlier wait.
  const auto before = std::chrono::steady_clock::now();
  bool written = false;
  std::thread writer(
      [&] { written = Db().Exec("INSERT INTO users (id, email) VALUES ('w', 'w@example.com')").has_value(); });
  // The time limit ends the loop if no wait is ever reported, and the check below then fails
  // instead of the test hanging.
  const auto giveUp = before + std::chrono::seconds(4);
  while (LastLockWait() < before && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_GE(LastLockWait(), before);
  ASSERT_TRUE(holder->Commit());
  // The thread writes `written` without a lock, so it may be read only after this join.
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(DatabaseTest, ConnectionsAreReused) {
  {
    // Makes sure that the pool has an idle connection before the count is taken.
    auto warm = Db().Acquire();
  }
  size_t open = Db().OpenConnections();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Db().QueryInt64("SELECT 1"));
  InsertUser("a@example.com");
  // Twenty reads and a write, one after another, must all have run on connections already open.
  EXPECT_EQ(Db().OpenConnections(), open);
}

TEST_F(DatabaseTest, ManyThreadsShareTheHandle) {
  constexpr int kThreads = 4;
  constexpr int kInsertsEach = 50;
  std::vector<std::thread> threads;
  // Sized before the threads start, with one slot for each, so that they can count failures
  // without a lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kInsertsEach; ++i) {
        std::string email = std::to_string(t) + "-" + std::to_string(i) + "@example.com";
        if (!Db().Exec("INSERT INTO users (id, email) VALUES (?, ?)", email, email)) ++failures[t];
        if (!Db().QueryInt64("SELECT COUNT(*) FROM users WHERE id = ?", email)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), kThreads * kInsertsEach);
  // A thread needs one connection at a time, so four threads never need more than four.
  EXPECT_LE(Db().OpenConnections(), static_cast<size_t>(kThreads));
}

TEST_F(DatabaseTest, UncommittedTransactionIsRolledBack) {
  {
    auto tx = Db().Begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->Exec("INSERT INTO users (id, email) VALUES ('u1', 'a@example.com')"));
    // Other connections do not see it before commit.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
  }
  // The block ended without Commit, so destroying the transaction must have undone the insert.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);

  auto tx = Db().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO users (id, email) VALUES ('u2', 'b@example.com')"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);

  auto undone = Db().Begin();
  ASSERT_TRUE(undone);
  ASSERT_TRUE(undone->Exec("DELETE FROM users"));
  ASSERT_TRUE(undone->Rollback());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

// One function written against Querier runs on the shared handle and inside
// a transaction alike: the shape every repository operation takes.
Status RenameUser(Querier& q, const std::string& id, const std::string& name) {
  return q.Exec("UPDATE users SET name = ? WHERE id = ?", name, id);
}

TEST_F(DatabaseTest, OneOperationRunsOnTheHandleOrATransaction) {
  std::string id = InsertUser("a@example.com");
  ASSERT_TRUE(RenameUser(Db(), id, "direct"));
  {
    auto tx = Db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(RenameUser(*tx, id, "in transaction"));
  }
  // The second rename succeeded but was never committed. That the old name is back shows it ran
  // inside the transaction and not on a connection of its own.
  EXPECT_EQ(Db().QueryText("SELECT name FROM users WHERE id = ?", id).value_or(""), "direct");
}

TEST_F(DatabaseTest, ConnectionReturnedInsideATransactionComesBackClean) {
  {
    auto lease = Db().Acquire();
    ASSERT_TRUE(lease);
    // Started by a plain statement, with no transaction object to roll it back, so the cleanup has
    // to happen when the lease is returned. IMMEDIATE takes the write lock at once.
    ASSERT_TRUE((*lease)->ExecScript("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*lease)->Exec("INSERT INTO users (id, email) VALUES ('u1', 'a@example.com')"));
  }  // returned with the write lock held
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
  // The write lock was given up: another writer gets through.
  auto tx = Db().Begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->Commit());
}

TEST_F(DatabaseTest, CloseRefusesLaterWorkAndClosesLeasedConnections) {
  auto lease = Db().Acquire();
  ASSERT_TRUE(lease);
  // Closing does not wait for the lease: new work is refused, while the leased connection stays
  // open and usable until its holder gives it back.
  Db().Close();
  auto after = Db().Exec("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "sql: database is closed");
  EXPECT_EQ(Db().OpenConnections(), 1u);  // still leased
  EXPECT_TRUE((*lease)->QueryInt64("SELECT 1"));
  // Assigning an error destroys the lease held in the result, which returns the connection. The
  // pool is closed, so the connection is closed too instead of being kept.
  lease = Fail(InternalError("released"));
  EXPECT_EQ(Db().OpenConnections(), 0u);
}

}  // namespace
}  // namespace fernlow::store::testing
