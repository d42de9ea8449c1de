// Upgrading older databases, and what a failing migration leaves behind.
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "base/time.h"
#include "store/code_repo.h"
#include "store/database.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// A database file at the given version, made with the server's own texts.
std::unique_ptr<Connection> DatabaseAtVersion(const std::string& path, size_t version) {
  // Opening a plain Connection does not migrate anything, unlike Database::Open, so the file stays
  // at the version chosen below.
  auto conn = Connection::Open(path);
  EXPECT_TRUE(conn) << conn.error().message;
  // Callers must check for null before they use the connection.
  if (!conn) return nullptr;
  // Takes the first `version` entries of the list, which are versions 1 to `version` only because
  // the list has no gaps and is in order. The count must not exceed the length of the list.
  auto s = RunMigrations(**conn, Migrations().first(version));
  EXPECT_TRUE(s) << s.error().message;
  // The caller owns the connection. The tests hold it in an inner block, so it is closed before
  // the same file is opened again as a Database.
  return std::move(*conn);
}

// Takes a Querier so that it serves both a bare Connection and an opened Database. A failed query
// gives an empty list, which no expectation here matches.
std::vector<int64_t> RecordedVersions(Querier& q) {
  return q.QueryAll("SELECT version FROM schema_migrations ORDER BY version", [](const Row& r) { return r.Int64(0); })
      .value_or(std::vector<int64_t>{});
}

// Position and version number must agree, since DatabaseAtVersion picks migrations by count. A new
// migration has to be appended here and in the two other lists of recorded versions in this file.
TEST(Migrations, TheListIsVersionsOneToTenInOrder) {
  std::vector<int> versions;
  for (const auto& m : Migrations()) versions.push_back(m.version);
  EXPECT_EQ(versions, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(Migrations, VersionTwoDatabaseUpgradesAndKeepsItsShares) {
  TempDir dir;
  std::string path = dir.File("fernlow.db");
  // The rows as the query further down prints them: ID, folder, user, group, role, creator and
  // creation time. Nothing between two bars, as in s1 and s2, stands for a NULL group.
  const std::vector<std::string> shares = {
      "s1|f1|u2||editor|u1|2024-05-06 07:08:09",
      "s2|f1|u3||viewer|u1|2024-05-06 07:08:10",
      "s3|f2|u2|g1|owner|u2|2023-12-31 23:59:59",
  };
  // Declared outside the block because it is compared after the old connection has been closed.
  std::vector<std::string> appliedBefore;
  {
    auto conn = DatabaseAtVersion(path, 2);
    ASSERT_TRUE(conn);
    // Rows are inserted parents first, since shares refer to users, folders and groups. The group
    // share s3 also names a user, as user_id could not yet be NULL at this version.
    ASSERT_TRUE(conn->ExecScript(
        "INSERT INTO users (id, email) VALUES ('u1', 'a@x'), ('u2', 'b@x'), ('u3', 'c@x');"
        "INSERT INTO folders (id, name, path, owner_id) VALUES ('f1', 'A', '/A', 'u1'), ('f2', 'B', '/B', 'u2');"
        "INSERT INTO groups_ (id, name, owner_id) VALUES ('g1', 'team', 'u2');"
        "INSERT INTO shares (id, folder_id, user_id, role, created_by, created_at) VALUES"
        " ('s1', 'f1', 'u2', 'editor', 'u1', '2024-05-06 07:08:09'),"
        " ('s2', 'f1', 'u3', 'viewer', 'u1', '2024-05-06 07:08:10');"
        "INSERT INTO shares (id, folder_id, user_id, group_id, role, created_by, created_at) VALUES"
        " ('s3', 'f2', 'u2', 'g1', 'owner', 'u2', '2023-12-31 23:59:59');"));
    // Remembers when versions 1 and 2 were recorded, so the test can later show that the upgrade
    // left their entries alone.
    appliedBefore = conn->QueryAll("SELECT applied_at FROM schema_migrations ORDER BY version",
                                   [](const Row& r) { return r.Text(0); })
                        .value_or(std::vector<std::string>{});
    ASSERT_EQ(appliedBefore.size(), 2u);
  }

  // Opening the file as a Database is what runs the upgrade, here versions 3 to 11.
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(RecordedVersions(**db), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  auto applied = (*db)->QueryAll("SELECT applied_at FROM schema_migrations WHERE version <= 2 ORDER BY version",
                                 [](const Row& r) { return r.Text(0); });
  EXPECT_EQ(applied.value_or(std::vector<std::string>{}), appliedBefore);

  // In SQLite, joining text with NULL gives NULL, so without COALESCE a share without a group
  // would lose its whole line. The creation time is included because a rebuild that forgot to copy
  // it would fill in the current time.
  auto rows = (*db)->QueryAll(
      "SELECT id || '|' || folder_id || '|' || user_id || '|' || COALESCE(group_id, '') || '|' || role || '|' ||"
      " created_by || '|' || created_at FROM shares ORDER BY id",
      [](const Row& r) { return r.Text(0); });
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, shares);

  // After the rebuild a group share needs no user.
  EXPECT_TRUE((*db)->Exec(
      "INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES ('s4', 'f1', 'g1', 'viewer', 'u1')"));
}

TEST(Migrations, PendingCodesSurviveTheUpgradeWithTheirFullAllowance) {
  TempDir dir;
  std::string path = dir.File("fernlow.db");
  {
    // The table holds a hash of the code, so the row is written with Sha256Hex while Verify is
    // later given the plain digits. The expiry lies 300 seconds ahead to keep the code valid for
    // the length of the test.
    auto conn = DatabaseAtVersion(path, 6);
    ASSERT_TRUE(conn);
    // The row as the version 6 schema writes it, without an attempt count.
    ASSERT_TRUE(conn->Exec("INSERT INTO verification_codes (email, code, expires_at) VALUES (?, ?, ?)",
                           "ann@example.com", Sha256Hex("135790"), Timestamp::Now().PlusSeconds(300)));
  }
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  // The column added by the upgrade starts at 0 for a row that was already there.
  EXPECT_EQ((*db)->QueryInt64("SELECT attempts FROM verification_codes").value_or(-1), 0);
  CodeRepo codes(**db);
  // Uses up all but one of the allowed attempts. If the limit were 5, this would be four wrong
  // guesses, and the right code would have to pass as the fifth. A row upgraded with a count above
  // 0 would reach the limit too early.
  for (int i = 1; i < kMaxCodeAttempts; ++i) EXPECT_EQ(codes.Verify("ann@example.com", "000000"), false);
  EXPECT_EQ(codes.Verify("ann@example.com", "135790"), true);
}

// The index a deleted file's events are found by, on a database made
// before it: each deleted file then looks its events up instead of reading
// the whole log. Folders of the old database are live (unmarked).
TEST(Migrations, VersionEightDatabaseGainsTheEventFileIndex) {
  TempDir dir;
  std::string path = dir.File("fernlow.db");
  {
    auto conn = DatabaseAtVersion(path, 8);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->ExecScript("INSERT INTO users (id, email) VALUES ('u1', 'a@x');"
                         "INSERT INTO folders (id, name, path, owner_id) VALUES ('f1', 'A', '/A', 'u1');"
                         "INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) VALUES ('x1', 'a', '/a', "
                         "'h', 1, 'u1', 'f1');"
                         "INSERT INTO sync_events (id, file_id, folder_id, user_id, action) VALUES ('e1', 'x1', 'f1', "
                         "'u1', 'create');"));
  }
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  // The same update that SQLite carries out for ON DELETE SET NULL when file x1 is deleted. Column
  // 3 of the plan is its readable text, and a single row means a single step.
  auto plan = (*db)->QueryAll("EXPLAIN QUERY PLAN UPDATE sync_events SET file_id = NULL WHERE file_id = 'x1'",
                              [](const Row& r) { return r.Text(3); });
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->size(), 1u);
  // A plan that read the whole table would report a scan and would not name the index.
  EXPECT_NE(plan->front().find("USING COVERING INDEX idx_events_file"), std::string::npos) << plan->front();
  // The folder was written before the upgrade, and a NULL deleting_by is what marks it as live.
  EXPECT_EQ((*db)->QueryInt64("SELECT COUNT(*) FROM folders WHERE deleting_by IS NULL").value_or(-1), 1);
  // The event must outlast its file: the row stays, with file_id set to NULL.
  ASSERT_TRUE((*db)->Exec("DELETE FROM files WHERE id = 'x1'"));
  EXPECT_EQ((*db)->QueryInt64("SELECT COUNT(*) FROM sync_events WHERE file_id IS NULL").value_or(-1), 1);
}

// A database made before the log kept its folders: the events it holds
// keep the folder they name, an event of a folder already gone stays
// without one, and from then on a deleted folder's events stay its own,
// whoever writes them.
TEST(Migrations, VersionNineDatabaseKeepsEachEventsFolder) {
  TempDir dir;
  std::string path = dir.File("fernlow.db");
  {
    // Two old events: one names a folder that still exists, the other already has no folder.
    auto conn = DatabaseAtVersion(path, 9);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecScript(
        "INSERT INTO users (id, email) VALUES ('u1', 'a@x');"
        "INSERT INTO folders (id, name, path, owner_id) VALUES ('f1', 'A', '/A', 'u1'), ('f2', 'B', '/B', 'u1');"
        "INSERT INTO sync_events (id, folder_id, user_id, action) VALUES ('kept', 'f1', 'u1', 'create'), "
        "('gone', NULL, 'u1', 'delete');"));
  }
  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  // Written by a statement that names only the foreign key, as before.
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO sync_events (id, folder_id, user_id, action) VALUES ('new', 'f2', 'u1', 'create')"));
  // Empties folder_id in the events through the foreign key. The log_folder_id column refers to
  // nothing, so it keeps its value.
  ASSERT_TRUE((*db)->Exec("DELETE FROM folders"));
  auto logs = (*db)->QueryAll("SELECT id, log_folder_id, folder_id FROM sync_events ORDER BY rowid",
                              [](const Row& r) { return r.Text(0) + ":" + r.Text(1) + ":" + r.Text(2); });
  ASSERT_TRUE(logs) << logs.error().message;
  // For "kept:f1:" the upgrade copied f1 from folder_id before the delete emptied that column.
  // "gone::" had no folder to copy. "new:f2:" got its log folder although its insert did not name
  // that column.
  EXPECT_EQ(*logs, (std::vector<std::string>{"kept:f1:", "gone::", "new:f2:"}));
}

// One way to make a start fail. The obstacle takes a name that the next migration wants to create,
// and removeObstacle drops it again so that a second start can finish.
struct FailureCase {
  const char* name;
  size_t appliedBefore;  // versions present before the failing start
  const char* obstacle;  // makes the next migration fail part-way
  std::string wantError;
  const char* leftovers;  // counts anything of the failed migration; must be 0
  const char* removeObstacle;
};

// Needs no members: each run makes its own directory and database file.
class MigrationFailure : public ::testing::TestWithParam<FailureCase> {};

// Goes through three openings of one file: a start that must fail, a look at what it left, and a
// start that must succeed once the obstacle is gone.
TEST_P(MigrationFailure, RollsBackCompletelyAndSucceedsOnceRepaired) {
  const FailureCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("fernlow.db");
  {
    auto conn = DatabaseAtVersion(path, c.appliedBefore);
    ASSERT_TRUE(conn);
    // The share is the data at risk, because migration 6 replaces the shares table.
    ASSERT_TRUE(conn->ExecScript(
        "INSERT INTO users (id, email) VALUES ('u1', 'a@x');"
        "INSERT INTO folders (id, name, path, owner_id) VALUES ('f1', 'A', '/A', 'u1');"
        "INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES ('s1', 'f1', 'u1', 'owner', 'u1');"));
    ASSERT_TRUE(conn->ExecScript(c.obstacle));
  }

  auto failed = Database::Open(path);
  ASSERT_FALSE(failed);
  // Compared whole, so the message has to name the failing migration, one above appliedBefore, and
  // carry SQLite's reason.
  EXPECT_EQ(failed.error().message, c.wantError);

  {
    // A bare Connection, since Database::Open would try to migrate again and fail before anything
    // could be inspected.
    auto conn = Connection::Open(path);
    ASSERT_TRUE(conn);
    EXPECT_EQ(RecordedVersions(**conn).size(), c.appliedBefore);
    // The fallback -1 keeps a broken query from counting as "nothing left over".
    EXPECT_EQ((*conn)->QueryInt64(c.leftovers).value_or(-1), 0);
    EXPECT_EQ((*conn)->QueryText("SELECT id || role FROM shares").value_or(""), "s1owner");
    ASSERT_TRUE((*conn)->ExecScript(c.removeObstacle));
  }

  auto db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(RecordedVersions(**db), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ((*db)->QueryText("SELECT id || role FROM shares").value_or(""), "s1owner");
}

// Both obstacles strike after earlier statements of the migration have run. At version 4 the
// columns space_type and restricted would betray a partial migration 5. At version 5 the four
// counts add up traces of migration 6: the temporary shares_new table, a user_id that may be NULL,
// and the new folder and group columns. The case name becomes part of the test's name, so it must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Store, MigrationFailure,
    ::testing::Values(
        FailureCase{"LaterStatementOfMigration5", 4, "CREATE TABLE file_versions (x TEXT)",
                    "run migrations: migration 5: table file_versions already exists",
                    "SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name IN ('space_type', 'restricted')",
                    "DROP TABLE file_versions"},
        FailureCase{"LastStatementOfTheSharesRebuild", 5, "CREATE INDEX idx_groups_parent ON groups_(name)",
                    "run migrations: migration 6: index idx_groups_parent already exists",
                    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'shares_new')"
                    " + (SELECT COUNT(*) FROM pragma_table_info('shares') WHERE name = 'user_id' AND \"notnull\" = 0)"
                    " + (SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name = 'space_id')"
                    " + (SELECT COUNT(*) FROM pragma_table_info('groups_') WHERE name IN ('parent_id', 'type'))",
                    "DROP INDEX idx_groups_parent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fernlow::store::testing
