// The schema after all migrations, compared with a table of expectations:
// tables, column order and definitions as written, foreign-key actions and
// indexes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/database.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Compares what SQLite's own catalogue reports for a fully migrated database with expectations
// written out by hand. The expectations are built once, on first use, and only read by the tests.
// Tables, columns, foreign keys and indexes must match in both directions, so an extra object
// fails just like a missing one, and a migration that changes the schema needs its entry changed
// here too. Column definitions are compared as text. One test uses no list: it asks the schema
// itself which foreign keys lack an index.
struct Column {
  std::string name;
  // The text that follows the name in the CREATE statement, beginning with the type. It is
  // searched for literally, so case, spacing and the order of the clauses count.
  std::string definition;
};

// The columns stand in the order in which the table holds them. Constraints that belong to no
// single column, such as a key over two columns, are listed apart.
struct TableExpectation {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> tableConstraints;
};

// The order of the tables does not matter, as their names are compared as a set, but the order of
// the columns does. SQLite appends an added column at the end, so a column brought in by ALTER
// TABLE belongs last in its table's list, even when it is related to an earlier one.
const std::vector<TableExpectation>& ExpectedTables() {
  static const std::vector<TableExpectation> tables = {
      {"schema_migrations",
       {{"version", "INTEGER PRIMARY KEY"}, {"applied_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {}},
      {"users",
       {{"id", "TEXT PRIMARY KEY"},
        {"email", "TEXT NOT NULL UNIQUE"},
        {"name", "TEXT NOT NULL DEFAULT ''"},
        {"created_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"role", "TEXT NOT NULL DEFAULT 'member' CHECK(role IN ('member', 'admin'))"},
        {"disabled", "INTEGER NOT NULL DEFAULT 0"}},
       {}},
      {"folders",
       {{"id", "TEXT PRIMARY KEY"},
        {"name", "TEXT NOT NULL"},
        {"path", "TEXT NOT NULL"},
        {"owner_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"parent_id", "TEXT REFERENCES folders(id) ON DELETE CASCADE"},
        {"created_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"updated_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"merkle_hash", "TEXT NOT NULL DEFAULT ''"},
        {"space_type", "TEXT NOT NULL DEFAULT '' CHECK(space_type IN ('', 'personal', 'department', 'project'))"},
        {"restricted", "INTEGER NOT NULL DEFAULT 0"},
        {"space_id", "TEXT REFERENCES folders(id)"},
        {"deleting_by", "TEXT"}},
       {}},
      {"files",
       {{"id", "TEXT PRIMARY KEY"},
        {"name", "TEXT NOT NULL"},
        {"path", "TEXT NOT NULL"},
        {"hash", "TEXT NOT NULL"},
        {"size", "INTEGER NOT NULL"},
        {"version", "INTEGER NOT NULL DEFAULT 1"},
        {"owner_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"folder_id", "TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE"},
        {"created_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"updated_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {}},
      {"shares",
       {{"id", "TEXT PRIMARY KEY"},
        {"folder_id", "TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE"},
        {"user_id", "TEXT REFERENCES users(id) ON DELETE CASCADE"},
        {"group_id", "TEXT REFERENCES groups_(id) ON DELETE CASCADE"},
        {"role", "TEXT NOT NULL CHECK(role IN ('viewer', 'editor', 'owner'))"},
        {"created_by", "TEXT NOT NULL REFERENCES users(id)"},
        {"created_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {"UNIQUE(folder_id, user_id)"}},
      {"sync_events",
       {{"id", "TEXT PRIMARY KEY"},
        {"file_id", "TEXT REFERENCES files(id) ON DELETE SET NULL"},
        {"folder_id", "TEXT REFERENCES folders(id) ON DELETE SET NULL"},
        {"user_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"action", "TEXT NOT NULL CHECK(action IN ('create', 'update', 'delete', 'move', 'rename', 'conflict'))"},
        {"path", "TEXT"},
        {"metadata", "TEXT"},
        {"timestamp", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"log_folder_id", "TEXT"},
        {"also_folder_id", "TEXT"}},
       {}},
      {"groups_",
       {{"id", "TEXT PRIMARY KEY"},
        {"name", "TEXT NOT NULL"},
        {"description", "TEXT NOT NULL DEFAULT ''"},
        {"owner_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"created_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"updated_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"parent_id", "TEXT REFERENCES groups_(id)"},
        {"type", "TEXT NOT NULL DEFAULT '' CHECK(type IN ('', 'system'))"}},
       {}},
      {"group_members",
       {{"group_id", "TEXT NOT NULL REFERENCES groups_(id) ON DELETE CASCADE"},
        {"user_id", "TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE"},
        {"role", "TEXT NOT NULL DEFAULT 'member' CHECK(role IN ('member', 'admin'))"},
        {"joined_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {"PRIMARY KEY (group_id, user_id)"}},
      {"audit_logs",
       {{"id", "TEXT PRIMARY KEY"},
        {"user_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"action", "TEXT NOT NULL"},
        {"resource", "TEXT NOT NULL DEFAULT ''"},
        {"detail", "TEXT NOT NULL DEFAULT ''"},
        {"ip", "TEXT NOT NULL DEFAULT ''"},
        {"timestamp", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {}},
      {"audit_log_count", {{"total", "INTEGER NOT NULL"}}, {}},
      {"trash",
       {{"id", "TEXT PRIMARY KEY"},
        {"original_type", "TEXT NOT NULL CHECK(original_type IN ('file', 'folder'))"},
        {"original_id", "TEXT NOT NULL"},
        {"name", "TEXT NOT NULL"},
        {"path", "TEXT NOT NULL"},
        {"deleted_by", "TEXT NOT NULL REFERENCES users(id)"},
        {"deleted_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"expires_at", "DATETIME NOT NULL"},
        {"metadata", "TEXT NOT NULL DEFAULT '{}'"}},
       {}},
      {"verification_codes",
       {{"email", "TEXT PRIMARY KEY"},
        {"code", "TEXT NOT NULL"},
        {"expires_at", "DATETIME NOT NULL"},
        {"attempts", "INTEGER NOT NULL DEFAULT 0"}},
       {}},
      {"file_versions",
       {{"id", "TEXT PRIMARY KEY"},
        {"file_id", "TEXT NOT NULL"},
        {"version", "INTEGER NOT NULL"},
        {"hash", "TEXT NOT NULL"},
        {"size", "INTEGER NOT NULL"},
        {"updated_by", "TEXT NOT NULL REFERENCES users(id)"},
        {"created_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {}},
      {"folder_tombstones",
       {{"id", "TEXT PRIMARY KEY"},
        {"parent_id", "TEXT"},
        {"owner_id", "TEXT NOT NULL"},
        {"space_id", "TEXT"},
        {"restricted", "INTEGER NOT NULL DEFAULT 0"},
        {"deleted_at", "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
       {}},
  };
  return tables;
}

// What is compared for an index: its table, whether it is unique, and its columns. Any WHERE
// clause of a partial index is not part of the comparison.
struct IndexExpectation {
  std::string name;
  std::string table;
  bool unique;
  std::string columns;  // comma-separated, in index order
};

// Lists only indexes made by CREATE INDEX. Those SQLite builds by itself for a PRIMARY KEY or
// UNIQUE clause, such as UNIQUE(folder_id, user_id) on shares, do not belong here, since the test
// filters them out and compares the number of entries.
const std::vector<IndexExpectation>& ExpectedIndexes() {
  static const std::vector<IndexExpectation> indexes = {
      {"idx_folders_path_owner", "folders", true, "path,owner_id"},
      {"idx_folders_parent", "folders", false, "parent_id"},
      {"idx_folders_space", "folders", false, "space_id"},
      {"idx_folders_deleting", "folders", false, "id"},
      {"idx_files_path_folder", "files", true, "path,folder_id"},
      {"idx_files_folder", "files", false, "folder_id"},
      {"idx_files_hash", "files", false, "hash"},
      {"idx_shares_user", "shares", false, "user_id"},
      {"idx_shares_folder", "shares", false, "folder_id"},
      {"idx_shares_group", "shares", false, "group_id"},
      {"idx_events_timestamp", "sync_events", false, "timestamp"},
      {"idx_events_folder", "sync_events", false, "folder_id"},
      {"idx_events_file", "sync_events", false, "file_id"},
      {"idx_events_log_folder", "sync_events", false, "log_folder_id"},
      {"idx_events_also_folder", "sync_events", false, "also_folder_id"},
      {"idx_folder_tombstones_parent", "folder_tombstones", false, "parent_id"},
      {"idx_groups_parent", "groups_", false, "parent_id"},
      {"idx_group_members_user", "group_members", false, "user_id"},
      {"idx_audit_user", "audit_logs", false, "user_id"},
      {"idx_audit_timestamp", "audit_logs", false, "timestamp"},
      {"idx_audit_action", "audit_logs", false, "action"},
      {"idx_trash_deleted_by", "trash", false, "deleted_by"},
      {"idx_trash_expires", "trash", false, "expires_at"},
      {"idx_verification_codes_expires", "verification_codes", false, "expires_at"},
      {"idx_file_versions_file", "file_versions", false, "file_id"},
      {"idx_file_versions_file_version", "file_versions", false, "file_id,version"},
      {"idx_file_versions_hash", "file_versions", false, "hash"},
  };
  return indexes;
}

// One reference from a column to another table's column, with what happens to the referring row on
// deletion. The action on update is not recorded.
struct ForeignKey {
  std::string table, from, toTable, toColumn, onDelete;
  // Gives the ordering that std::set needs and, with it, the equality used to compare two sets.
  // Fields are compared in the order of their declaration.
  auto operator<=>(const ForeignKey&) const = default;
};

// "NO ACTION" is what SQLite reports for a reference written without ON DELETE, as with
// folders.owner_id. Columns that hold an ID without a reference, such as file_versions.file_id or
// sync_events.log_folder_id, must not appear; a key added to one of them would fail the test as an
// extra entry.
const std::set<ForeignKey>& ExpectedForeignKeys() {
  static const std::set<ForeignKey> keys = {
      {"folders", "owner_id", "users", "id", "NO ACTION"},
      {"folders", "parent_id", "folders", "id", "CASCADE"},
      {"folders", "space_id", "folders", "id", "NO ACTION"},
      {"files", "owner_id", "users", "id", "NO ACTION"},
      {"files", "folder_id", "folders", "id", "CASCADE"},
      {"shares", "folder_id", "folders", "id", "CASCADE"},
      {"shares", "user_id", "users", "id", "CASCADE"},
      {"shares", "group_id", "groups_", "id", "CASCADE"},
      {"shares", "created_by", "users", "id", "NO ACTION"},
      {"sync_events", "file_id", "files", "id", "SET NULL"},
      {"sync_events", "folder_id", "folders", "id", "SET NULL"},
      {"sync_events", "user_id", "users", "id", "NO ACTION"},
      {"groups_", "owner_id", "users", "id", "NO ACTION"},
      {"groups_", "parent_id", "groups_", "id", "NO ACTION"},
      {"group_members", "group_id", "groups_", "id", "CASCADE"},
      {"group_members", "user_id", "users", "id", "CASCADE"},
      {"audit_logs", "user_id", "users", "id", "NO ACTION"},
      {"trash", "deleted_by", "users", "id", "NO ACTION"},
      {"file_versions", "updated_by", "users", "id", "NO ACTION"},
  };
  return keys;
}

// `definition` stands in `sql` as a whole clause: after a blank, "(" or ","
// and before ",", ")" or the end of a line.
bool ContainsDefinition(const std::string& sql, const std::string& definition) {
  // Tries every occurrence, because the first may lie inside a longer name: "id TEXT PRIMARY KEY"
  // must not be accepted as the tail of some "x_id TEXT PRIMARY KEY". The search moves on by one
  // character, so overlapping matches are seen too.
  for (size_t at = sql.find(definition); at != std::string::npos; at = sql.find(definition, at + 1)) {
    // The start of the text counts as a blank, which also avoids reading before the first
    // character.
    char before = at == 0 ? ' ' : sql[at - 1];
    size_t endAt = at + definition.size();
    // The end of the text counts as the end of a line, so a definition standing last is accepted
    // without an index past the end.
    char after = endAt == sql.size() ? '\n' : sql[endAt];
    bool startsClause = before == ' ' || before == '\n' || before == '(' || before == ',';
    // A blank is deliberately not accepted here, because it means that more of the definition
    // follows. Expecting "restricted INTEGER NOT NULL" fails against "restricted INTEGER NOT NULL
    // DEFAULT 0", so a clause missing from the expectation is noticed.
    bool endsClause = after == ',' || after == ')' || after == '\n';
    if (startsClause && endsClause) return true;
  }
  return false;
}

using SchemaTest = StoreTest;

// Checks the set of table names first, then for each table the column order and the text of every
// definition.
TEST_F(SchemaTest, TablesAndColumnsAreExactlyTheExpectedOnes) {
  auto names = Db().QueryAll("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                             [](const Row& r) { return r.Text(0); });
  ASSERT_TRUE(names) << names.error().message;
  std::set<std::string> want;
  for (const auto& t : ExpectedTables()) want.insert(t.name);
  // Comparing sets reports a table that the list lacks as well as one that the database lacks.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), want);

  for (const auto& table : ExpectedTables()) {
    SCOPED_TRACE(table.name);
    // The cid is the column's position in the table, so this list and the expected one are
    // compared in order.
    auto columns = Db().QueryAll(
        "SELECT name FROM pragma_table_info(?) ORDER BY cid", [](const Row& r) { return r.Text(0); }, table.name);
    ASSERT_TRUE(columns) << columns.error().message;
    std::vector<std::string> wantColumns;
    for (const auto& c : table.columns) wantColumns.push_back(c.name);
    EXPECT_EQ(*columns, wantColumns);

    // The stored CREATE text keeps each definition as written (ALTER TABLE
    // ADD COLUMN appends its text), so this pins every clause.
    auto sql = Db().QueryText("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table.name);
    ASSERT_TRUE(sql) << sql.error().message;
    for (const auto& c : table.columns) {
      // Name and type are joined by one blank, so the migration's text must have exactly one there
      // too; columns padded into alignment would not be found.
      std::string definition = c.name + " " + c.definition;
      EXPECT_TRUE(ContainsDefinition(*sql, definition)) << "missing or different: " << definition << "\nin: " << *sql;
    }
    // Searched for without looking at the neighbouring characters, unlike the column definitions,
    // so text that follows the constraint goes unnoticed.
    for (const auto& constraint : table.tableConstraints) {
      EXPECT_NE(sql->find(constraint), std::string::npos) << constraint << "\nin: " << *sql;
    }
  }
}

TEST_F(SchemaTest, ForeignKeysHaveTheExpectedTargetsAndActions) {
  auto keys = Db().QueryAll(
      "SELECT m.name, fk.\"from\", fk.\"table\", fk.\"to\", fk.on_delete"
      " FROM sqlite_master m, pragma_foreign_key_list(m.name) fk WHERE m.type = 'table'",
      [](const Row& r) { return ForeignKey{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)}; });
  ASSERT_TRUE(keys) << keys.error().message;
  // The rows come in no promised order, hence the sets.
  EXPECT_EQ(std::set<ForeignKey>(keys->begin(), keys->end()), ExpectedForeignKeys());
}

// Deleting a parent row looks up the rows that refer to it, for every
// foreign key into its table: without an index on the referencing column
// each deleted row reads the whole referencing table. Only keys into users
// without an action may go without, since no account row is ever deleted.
TEST_F(SchemaTest, EveryForeignKeyADeletionLooksUpLeadsAnIndex) {
  // Selects the keys that no index serves. An index counts only if the referring column is its
  // first (seqno 0) and it is not partial. For example, group_members.group_id is covered by the
  // automatic index of PRIMARY KEY (group_id, user_id), but user_id stands second there and needs
  // idx_group_members_user. In the same way idx_files_path_folder does not help files.folder_id,
  // which has idx_files_folder.
  auto unindexed = Db().QueryAll(
      "SELECT m.name || '.' || fk.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) fk"
      " WHERE m.type = 'table' AND NOT (fk.\"table\" = 'users' AND fk.on_delete = 'NO ACTION')"
      " AND NOT EXISTS (SELECT 1 FROM pragma_index_list(m.name) il, pragma_index_info(il.name) ii"
      "  WHERE il.partial = 0 AND ii.seqno = 0 AND ii.name = fk.\"from\")",
      [](const Row& r) { return r.Text(0); });
  ASSERT_TRUE(unindexed) << unindexed.error().message;
  // Compared with an empty list instead of asking empty(), so a failure prints the table and
  // column that need an index.
  EXPECT_EQ(*unindexed, std::vector<std::string>{});
}

TEST_F(SchemaTest, IndexesAreExactlyTheExpectedOnes) {
  struct Found {
    std::string table;
    bool unique;
  };
  // Origin 'c' marks indexes made by CREATE INDEX; those that stem from UNIQUE or PRIMARY KEY
  // clauses have other origins and are left out.
  auto found = Db().QueryAll(
      "SELECT il.name, m.name, il.\"unique\" FROM sqlite_master m, pragma_index_list(m.name) il"
      " WHERE m.type = 'table' AND il.origin = 'c'",
      [](const Row& r) { return std::pair{r.Text(0), Found{r.Text(1), r.Boolean(2)}}; });
  ASSERT_TRUE(found) << found.error().message;
  // Index names are unique within a database, so keying by name loses no row.
  std::map<std::string, Found> byName(found->begin(), found->end());
  // Equal numbers here, together with finding every expected name below, rule out an extra index
  // without a separate check.
  ASSERT_EQ(byName.size(), ExpectedIndexes().size());

  for (const auto& want : ExpectedIndexes()) {
    SCOPED_TRACE(want.name);
    auto it = byName.find(want.name);
    // Has to stop the test, since the lines below dereference the iterator.
    ASSERT_NE(it, byName.end());
    EXPECT_EQ(it->second.table, want.table);
    EXPECT_EQ(it->second.unique, want.unique);
    // The inner query sorts by position first, so the names are joined in index order, giving for
    // example "path,owner_id". The order matters, because an index on (owner_id, path) would serve
    // other lookups.
    auto columns = Db().QueryText(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(?) ORDER BY seqno)", want.name);
    ASSERT_TRUE(columns) << columns.error().message;
    EXPECT_EQ(*columns, want.columns);
  }
}

}  // namespace
}  // namespace fernlow::store::testing
