// What the schema's foreign keys, CHECK and UNIQUE constraints do to the
// callers' rows.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using ConstraintsTest = StoreTest;

// A write of a table of cases and what must come of it: accepted, or
// refused as a constraint failure.
struct WriteCase {
  // Placeholders in the statement are filled from args in order, so the two must agree in count.
  const char* sql;
  SqlArgs args;
  bool accepted;
  const char* what = nullptr;  // shown on failure; the statement when absent
};

// Runs each case; a refusal's message must begin with `refusal`.
void ExpectOutcomes(Database& db, std::span<const WriteCase> cases, std::string_view refusal) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what != nullptr ? c.what : c.sql);
    // All cases run on one database with no reset between them. An accepted row stays for the
    // later cases, so literal ids such as 'n1' and 'n2' must not repeat within a list, and the
    // order of the cases matters.
    auto s = db.Exec(c.sql, c.args);
    if (c.accepted) {
      EXPECT_TRUE(s) << s.error().message;
    } else {
      // The lines below read s.error(), which exists only on failure, so this has to be an ASSERT.
      // It leaves this function alone: the remaining cases are skipped, but the calling test goes
      // on to its own checks.
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().IsConstraint()) << s.error().message;
      // A prefix is compared because SQLite adds the constraint's name or expression after "CHECK
      // constraint failed". IsConstraint alone would also pass for a refusal by some other rule,
      // such as a foreign key.
      EXPECT_TRUE(s.error().message.starts_with(refusal)) << s.error().message;
    }
  }
}

// One DELETE names only /root; all the other changes must come from the schema's foreign key
// actions. The data is two trees, /root with /root/sub and the separate /other, so that the counts
// show both what goes and what stays.
TEST_F(ConstraintsTest, DeletingAFolderTakesItsSubtreeAndKeepsEvents) {
  std::string owner = InsertUser("owner@example.com");
  std::string guest = InsertUser("guest@example.com");
  std::string group = InsertGroup(owner, "team");
  std::string root = InsertFolder(owner, "/root");
  // The third argument makes root the parent. The cascade follows that reference, not the text of
  // the path.
  std::string sub = InsertFolder(owner, "/root/sub", root);
  std::string other = InsertFolder(owner, "/other");
  std::string rootFile = InsertFile(root, owner, "/a.txt");
  std::string subFile = InsertFile(sub, owner, "/b.txt");
  // The file and the share in /other are the controls: without them, a delete that emptied both
  // tables would look the same as a correct one.
  InsertFile(other, owner, "/c.txt");
  InsertUserShare(root, guest, "viewer", owner);
  InsertUserShare(sub, guest, "editor", owner);
  InsertGroupShare(sub, group, "viewer", owner);
  InsertUserShare(other, guest, "viewer", owner);
  std::string rootEvent = InsertEvent(owner, root, rootFile);
  std::string subEvent = InsertEvent(owner, sub, subFile);

  ExecOk("DELETE FROM folders WHERE id = ?", root);

  // Three folders and three files went in, one of each in /other, so one of each is left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
  // The first count shows that the share of /other survived, the second that it is the only one:
  // three of the four shares are gone, the group share among them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE folder_id = ?", other), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 1);
  // The log outlives what it describes. A result of 2 needs both events to exist still and both to
  // have lost their two references.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE id IN (?, ?) AND folder_id IS NULL AND file_id IS NULL",
                  rootEvent, subEvent),
            2);
}

TEST_F(ConstraintsTest, DeletingAFileClearsItsEventsReference) {
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  std::string file = InsertFile(folder, owner, "/a.txt");
  std::string event = InsertEvent(owner, folder, file);

  ExecOk("DELETE FROM files WHERE id = ?", file);

  // Only the file reference becomes NULL; the folder still exists, so the event must go on naming
  // it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE id = ? AND file_id IS NULL AND folder_id = ?", event, folder),
            1);
}

TEST_F(ConstraintsTest, DeletingAGroupTakesMembershipsAndGroupShares) {
  std::string owner = InsertUser("owner@example.com");
  std::string member = InsertUser("member@example.com");
  std::string group = InsertGroup(owner, "team");
  // The member belongs to this second group too, which shows that the cascade goes by group and
  // not by user.
  std::string keptGroup = InsertGroup(owner, "kept");
  AddMember(group, owner, "admin");
  AddMember(group, member);
  AddMember(keptGroup, member);
  std::string folder = InsertFolder(owner, "/f");
  InsertGroupShare(folder, group, "viewer", owner);
  // This share is on the same folder as the group's share but names a user, so it must survive the
  // group.
  InsertUserShare(folder, member, "editor", owner);

  ExecOk("DELETE FROM groups_ WHERE id = ?", group);

  // Two of the three memberships were in the deleted group, which leaves the member's place in
  // keptGroup.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE user_id = ? AND group_id IS NULL", member), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 1);
}

// The guest owns no folder and no group and created no share, so nothing blocks the delete.
// DeletesStillReferencedAreRefused covers a user who does own a folder.
TEST_F(ConstraintsTest, DeletingAUserTakesMembershipsAndTheirShares) {
  std::string owner = InsertUser("owner@example.com");
  std::string guest = InsertUser("guest@example.com");
  std::string group = InsertGroup(owner, "team");
  AddMember(group, guest);
  InsertUserShare(InsertFolder(owner, "/f"), guest, "viewer", owner);

  ExecOk("DELETE FROM users WHERE id = ?", guest);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 0);
}

TEST_F(ConstraintsTest, DeletesStillReferencedAreRefused) {
  std::string owner = InsertUser("owner@example.com");
  std::string parentGroup = InsertGroup(owner, "parent");
  InsertGroup(owner, "child", parentGroup);
  std::string space = InsertSpace(owner, "Team", "project");
  // This folder points at the space through space_id and has no parent_id. That reference blocks
  // the delete, whereas a parent reference cascades, as the subtree test shows.
  ExecOk("INSERT INTO folders (id, name, path, owner_id, space_id) VALUES ('in-space', 'x', '/x', ?, ?)", owner, space);

  struct Case {
    const char* what;
    const char* sql;
    std::string id;
    // Counts the row by the same id after the refused delete, to show that it is still there.
    const char* stillThere;
  };
  const Case cases[] = {
      {"user who owns a folder", "DELETE FROM users WHERE id = ?", owner, "SELECT COUNT(*) FROM users WHERE id = ?"},
      {"group that is a parent", "DELETE FROM groups_ WHERE id = ?", parentGroup,
       "SELECT COUNT(*) FROM groups_ WHERE id = ?"},
      {"space named by another folder", "DELETE FROM folders WHERE id = ?", space,
       "SELECT COUNT(*) FROM folders WHERE id = ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Db().Exec(c.sql, c.id);
    ASSERT_FALSE(s);
    // SQLite's foreign key message names neither table nor column, so one exact text serves all
    // three cases.
    EXPECT_EQ(s.error().message, "FOREIGN KEY constraint failed");
    EXPECT_EQ(Count(c.stillThere, c.id), 1);
  }
}

TEST_F(ConstraintsTest, CheckConstraintsRefuseValuesOutsideTheirSets) {
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  std::string group = InsertGroup(owner, "team");

  // A refused value and an accepted one for the same column, such as "team" and "department" for
  // space_type, show that the value alone decides. The sets differ by table: "admin" is refused
  // here as a share role, though AddMember uses it as a membership role elsewhere.
  const WriteCase cases[] = {
      {"INSERT INTO folders (id, name, path, owner_id, space_type) VALUES ('s1', 's', '/s1', ?, ?)",
       {owner, "team"},
       false},
      {"INSERT INTO folders (id, name, path, owner_id, space_type) VALUES ('s2', 's', '/s2', ?, ?)",
       {owner, "department"},
       true},
      {"INSERT INTO sync_events (id, user_id, action, path, metadata) VALUES ('e1', ?, ?, '', '')",
       {owner, "copy"},
       false},
      {"INSERT INTO sync_events (id, user_id, action, path, metadata) VALUES ('e2', ?, ?, '', '')",
       {owner, "conflict"},
       true},
      {"UPDATE users SET role = ? WHERE id = ?", {"root", owner}, false},
      {"INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES ('sh', ?, ?, ?, ?)",
       {folder, owner, "admin", owner},
       false},
      {"INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", {group, owner, "owner"}, false},
      {"UPDATE groups_ SET type = ? WHERE id = ?", {"hidden", group}, false},
      {"INSERT INTO trash (id, original_type, original_id, name, path, deleted_by, expires_at)"
       " VALUES ('t1', ?, 'x', 'x', '/x', ?, '2030-01-01 00:00:00')",
       {"link", owner},
       false},
  };
  ExpectOutcomes(Db(), cases, "CHECK constraint failed");
  // The refused UPDATE to "root" must have left the user's role as it was.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE role = 'member'"), 1);
}

// A folder marked as being deleted takes nothing in and lets nothing out,
// whichever code writes; what the deletion itself does still works.
TEST_F(ConstraintsTest, MarkedFoldersRefuseRowsEnteringOrLeavingThem) {
  std::string owner = InsertUser("owner@example.com");
  std::string marked = InsertFolder(owner, "/marked");
  std::string markedSub = InsertFolder(owner, "/marked/sub", marked);
  std::string live = InsertFolder(owner, "/live");
  std::string liveSub = InsertFolder(owner, "/live/sub", live);
  std::string inMarked = InsertFile(marked, owner, "/in.txt");
  std::string inLive = InsertFile(live, owner, "/out.txt");
  // The mark is set only after the files and subfolders are in place, since a marked folder would
  // refuse them. The subfolder gets its own mark, which the cases that use markedSub rely on.
  ExecOk("UPDATE folders SET deleting_by = ? WHERE id IN (?, ?)", owner, marked, markedSub);

  // The two deletes must stay last. Were inMarked or markedSub removed earlier, the UPDATE cases
  // that move them out would match no row and succeed, although a refusal is expected.
  const WriteCase cases[] = {
      {"INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) VALUES ('n1', 'n', '/n', 'h', 1, ?, ?)",
       {owner, marked},
       false,
       "file into a marked folder"},
      {"UPDATE files SET folder_id = ? WHERE id = ?", {markedSub, inLive}, false, "file moved into a marked folder"},
      {"UPDATE files SET folder_id = ? WHERE id = ?", {live, inMarked}, false, "file moved out of a marked folder"},
      {"INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES ('n2', 'n', '/marked/n', ?, ?)",
       {owner, marked},
       false,
       "folder under a marked folder"},
      {"UPDATE folders SET parent_id = ? WHERE id = ?",
       {markedSub, liveSub},
       false,
       "folder moved under a marked folder"},
      {"UPDATE folders SET parent_id = ? WHERE id = ?", {live, markedSub}, false, "marked folder moved out"},
      {"INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) VALUES ('n3', 'n', '/n', 'h', 1, ?, ?)",
       {owner, live},
       true,
       "file into a live folder"},
      {"INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES ('n4', 'n', '/live/n', ?, ?)",
       {owner, live},
       true,
       "folder under a live folder"},
      {"DELETE FROM files WHERE id = ?", {inMarked}, true, "the deletion's own file removal"},
      {"DELETE FROM folders WHERE id = ?", {markedSub}, true, "the deletion's own folder removal"},
  };
  ExpectOutcomes(Db(), cases, "folder is being deleted");
  // Both moves into the marked tree were refused, so inLive and liveSub must still be where they
  // started.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ? AND folder_id = ?", inLive, live), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id = ? AND parent_id = ?", liveSub, live), 1);
  // Zero takes two results together: 'n2' never got in, and markedSub was removed by the last
  // case.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE parent_id = ?", marked), 0);
}

TEST_F(ConstraintsTest, UserSharesAreUniquePerFolderWhileGroupSharesRepeat) {
  std::string owner = InsertUser("owner@example.com");
  std::string guest = InsertUser("guest@example.com");
  std::string group = InsertGroup(owner, "team");
  std::string folder = InsertFolder(owner, "/f");

  InsertUserShare(folder, guest, "viewer", owner);
  // The role differs from the first share's, which shows that it is no part of the key: one folder
  // and one user can have one share, whatever the role.
  auto again = Db().Exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES ('dup', ?, ?, ?, ?)",
                         folder, guest, "editor", owner);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: shares.folder_id, shares.user_id");

  EXPECT_FALSE(InsertGroupShare(folder, group, "viewer", owner).empty());
  EXPECT_FALSE(InsertGroupShare(folder, group, "editor", owner).empty());
  // A UNIQUE constraint in SQLite treats NULLs as distinct. Group shares have a NULL user_id, so
  // the key on folder and user never makes two of them collide, even for the same group.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE user_id IS NULL AND group_id = ?", group), 2);
}

TEST_F(ConstraintsTest, DefaultTimestampsReadBackInUtc) {
  std::string id = InsertUser("a@example.com");
  auto stored = Db().QueryText("SELECT created_at FROM users WHERE id = ?", id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->size(), 19u) << *stored;  // YYYY-MM-DD HH:MM:SS
  auto read = Db().QueryOne("SELECT created_at FROM users WHERE id = ?", [](const Row& r) { return r.Time(0); }, id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->IsZero());
  EXPECT_EQ(read->offsetSeconds, 0);
  // The column default stores no offset, and reading takes the text as UTC. Formatting then adds
  // the offset: "2025-01-02 03:04:05" comes back as "2025-01-02 03:04:05+00:00".
  EXPECT_EQ(FormatDbTime(*read), *stored + "+00:00");
}

}  // namespace
}  // namespace fernlow::store::testing
