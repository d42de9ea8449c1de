// ShareRepo against a real database: user and group shares, their uniqueness
// rules, the listing with addresses and group names, role changes. What the
// shares resolve to (role_resolution.h) is exercised in access_test.cpp; the
// role column's CHECK constraint in vocabulary_test.cpp.
#include "store/share_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using model::Role;
using ShareRepoTest = StoreTest;

// Runs the share repository against a migrated database that the fixture opens anew for each test,
// so no rows carry over. A test inserts the users, groups and folders first, because foreign keys
// refuse a share that points at a missing row, and then calls the repository. Results are asserted
// before they are read through, and expected refusals are checked by the kind of error or by the
// constraint that fired. The incoming list is the exception in its setup: its shares are written
// by the fixture's SQL helpers, not by the repository.
TEST_F(ShareRepoTest, UserShareIsUniquePerFolderAndUser) {
  ShareRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string user = InsertUser("user@example.com");
  std::string folder = InsertFolder(owner, "/f");

  auto share = repo.Create(folder, user, Role::Editor, owner);
  ASSERT_TRUE(share) << share.error().message;
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(share->ID.size(), 36u);
  EXPECT_EQ(share->FolderID, folder);
  EXPECT_EQ(share->UserID, user);
  EXPECT_FALSE(share->GroupID);
  EXPECT_EQ(share->Role, Role::Editor);
  EXPECT_EQ(share->CreatedBy, owner);
  EXPECT_FALSE(share->CreatedAt.IsZero());
  // Read by ID: no joined columns.
  EXPECT_FALSE(share->UserEmail);
  EXPECT_FALSE(share->GroupName);

  // The role differs from the first share's, so the refusal shows that the pair of folder and user
  // must be unique whatever the role.
  auto dup = repo.Create(folder, user, Role::Viewer, owner);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(ConstraintFailed(dup.error(), "UNIQUE")) << dup.error().message;
}

TEST_F(ShareRepoTest, GroupMayBeSharedTwiceOnOneFolder) {
  ShareRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string group = InsertGroup(owner, "team");
  std::string folder = InsertFolder(owner, "/f");

  auto first = repo.CreateGroupShare(folder, group, Role::Viewer, owner);
  // Unlike a second user share, this one becomes a row of its own and does not replace the first.
  auto second = repo.CreateGroupShare(folder, group, Role::Editor, owner);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(first->ID, second->ID);
  EXPECT_FALSE(first->UserID);
  EXPECT_EQ(first->GroupID, group);
}

TEST_F(ShareRepoTest, UnknownReferencesAreRefused) {
  ShareRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string group = InsertGroup(owner, "team");
  std::string folder = InsertFolder(owner, "/f");

  struct Case {
    const char* name;
    Result<model::Share> result;
    const char* constraint;
  };
  // Each case breaks one reference and keeps the others valid, so the failure can come from that
  // one alone. The calls run while the array is being filled, so all four attempts are over before
  // the loop starts.
  Case cases[] = {
      {"unknown folder", repo.Create("no-such-folder", owner, Role::Viewer, owner), "FOREIGN KEY"},
      {"unknown user", repo.Create(folder, "no-such-user", Role::Viewer, owner), "FOREIGN KEY"},
      {"unknown group", repo.CreateGroupShare(folder, "no-such-group", Role::Viewer, owner), "FOREIGN KEY"},
      {"unknown creator", repo.CreateGroupShare(folder, group, Role::Viewer, "no-such-user"), "FOREIGN KEY"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_TRUE(ConstraintFailed(c.result.error(), c.constraint)) << c.name << ": " << c.result.error().message;
  }
  // A refused create must leave no row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 0);
}

TEST_F(ShareRepoTest, ListByFolderJoinsAddressOrGroupName) {
  ShareRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string user = InsertUser("user@example.com");
  std::string group = InsertGroup(owner, "team");
  std::string folder = InsertFolder(owner, "/f");
  // The child lies below the listed folder, so its share would turn up if the listing took in
  // subfolders.
  std::string child = InsertFolder(owner, "/f/c", folder);
  ASSERT_TRUE(repo.Create(folder, user, Role::Viewer, owner));
  ASSERT_TRUE(repo.CreateGroupShare(folder, group, Role::Editor, owner));
  ASSERT_TRUE(repo.Create(child, owner, Role::Owner, owner));  // on another folder

  auto shares = repo.ListByFolder(folder);
  ASSERT_TRUE(shares) << shares.error().message;
  // Three shares exist by now; the one on the child folder is left out.
  ASSERT_EQ(shares->size(), 2u);
  // The loop assumes no row order. It counts each kind instead, so two rows of the same kind
  // cannot pass.
  int users = 0, groups = 0;
  for (const model::Share& s : *shares) {
    auto json = model::ToJson(s);
    if (s.UserID) {
      ++users;
      EXPECT_EQ(s.UserEmail, "user@example.com");
      EXPECT_FALSE(s.GroupName);
      EXPECT_TRUE(json.contains("user_email"));
      // The key has to be absent altogether: contains() would also be true for a key holding null.
      EXPECT_FALSE(json.contains("group_name"));
    } else {
      ++groups;
      EXPECT_EQ(s.GroupID, group);
      EXPECT_EQ(s.GroupName, "team");
      EXPECT_FALSE(s.UserEmail);
      EXPECT_FALSE(json.contains("user_email"));
      EXPECT_TRUE(json.contains("group_name"));
    }
  }
  EXPECT_EQ(users, 1);
  EXPECT_EQ(groups, 1);

  // An unknown folder gives an empty list, not a NotFound error.
  auto none = repo.ListByFolder("no-such-folder");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ShareRepoTest, UpdateAndDelete) {
  ShareRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string user = InsertUser("user@example.com");
  std::string folder = InsertFolder(owner, "/f");
  auto share = repo.Create(folder, user, Role::Viewer, owner);
  ASSERT_TRUE(share);

  auto updated = repo.Update(share->ID, Role::Owner);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Role, Role::Owner);
  // Reads the row again, to show that the role was stored and not just echoed in the result of
  // Update.
  EXPECT_EQ(repo.GetByID(share->ID)->Role, Role::Owner);
  auto missing = repo.Update("no-such-share", Role::Viewer);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());

  ASSERT_TRUE(repo.Delete(share->ID));
  auto gone = repo.GetByID(share->ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotFound());
  // Deleting an ID that is already gone succeeds, whereas Update reports NotFound for one.
  EXPECT_TRUE(repo.Delete(share->ID));
}

// What the incoming list shows beside the role (the cases of roles and
// groups are access_test.cpp's): the owner who shares, the order by name
// and then ID, and no folder being deleted.
TEST_F(ShareRepoTest, IncomingListsOwnerAndOrderAndSkipsDeletions) {
  ShareRepo repo(Db());
  std::string ann = InsertUser("ann@example.com");
  std::string olga = InsertUser("olga@example.com");
  // InsertUser stores the address as the name too. A separate name lets the check below tell
  // OwnerName from OwnerEmail.
  ExecOk("UPDATE users SET name = 'Olga' WHERE id = ?", olga);
  std::string bob = InsertUser("bob@example.com");
  std::string first = InsertFolder(ann, "/Docs");
  std::string second = InsertFolder(olga, "/Docs");
  std::string alpha = InsertFolder(olga, "/alpha");
  std::string leaving = InsertFolder(olga, "/Archive");
  // Ann creates all the shares although three of the folders are Olga's, so the owner listed must
  // come from the folder and not from the share's creator.
  for (const std::string& folder : {first, second, alpha, leaving}) InsertUserShare(folder, bob, "viewer", ann);
  ExecOk("UPDATE folders SET deleting_by = ? WHERE id = ?", olga, leaving);

  auto incoming = repo.ListIncoming(bob);
  ASSERT_TRUE(incoming) << incoming.error().message;
  std::vector<std::string> ids;
  for (const model::IncomingShare& in : *incoming) ids.push_back(in.Folder.ID);
  // "Docs" twice, by ID; "alpha" after them (names compare as bytes).
  std::vector<std::string> docs = {first, second};
  // The folder IDs are random UUIDs, so which "Docs" comes first changes from run to run and has
  // to be worked out here.
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(ids, (std::vector<std::string>{docs[0], docs[1], alpha}));
  const model::IncomingShare& fromOlga = (*incoming)[2];
  EXPECT_EQ((std::vector<std::string>{fromOlga.OwnerID, fromOlga.OwnerEmail, fromOlga.OwnerName}),
            (std::vector<std::string>{olga, "olga@example.com", "Olga"}));
  EXPECT_FALSE(fromOlga.GroupID);
  // Ann owns a folder and created the shares, but none is addressed to her.
  EXPECT_TRUE(repo.ListIncoming(ann)->empty());
}

}  // namespace
}  // namespace fernlow::store::testing
