// FileRepo against a real database: creation and look-ups, the version
// counter of content updates, renames, and the counts by content and folder.
#include "store/file_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using FileRepoTest = StoreTest;

// Two stand-alone values of 64 characters; the tests compare them as texts and need no file
// content behind them.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Follows one file through creation and look-up, then tries the rules on duplicates and
// references. The fields are checked one by one because name, path and hash are neighbouring text
// arguments that could be swapped without a compile error.
TEST_F(FileRepoTest, CreateAndLookUps) {
  FileRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  std::string otherFolder = InsertFolder(owner, "/g");

  auto created = repo.Create("a.txt", "/sub/a.txt", kHashA, 12, owner, folder);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->ID.size(), 36u);
  EXPECT_EQ(created->Name, "a.txt");
  EXPECT_EQ(created->Path, "/sub/a.txt");
  EXPECT_EQ(created->Hash, kHashA);
  EXPECT_EQ(created->Size, 12);
  EXPECT_EQ(created->Version, 1);
  EXPECT_EQ(created->OwnerID, owner);
  EXPECT_EQ(created->FolderID, folder);

  auto byPath = repo.GetByPath("/sub/a.txt", folder);
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->ID, created->ID);
  // Near misses: the right path in another folder, a path differing only in letter case, and one
  // cut short by a character. The look-up must match path and folder exactly.
  for (auto [path, folderID] : std::vector<std::pair<std::string, std::string>>{
           {"/sub/a.txt", otherFolder}, {"/sub/A.txt", folder}, {"/sub/a.tx", folder}}) {
    auto missing = repo.GetByPath(path, folderID);
    ASSERT_FALSE(missing) << path;
    EXPECT_TRUE(missing.error().IsNotFound());
  }

  // A different hash does not help: the path is already taken in this folder. The same call for
  // the other folder succeeds below, so the rule holds per folder.
  auto dup = repo.Create("a.txt", "/sub/a.txt", kHashB, 1, owner, folder);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(ConstraintFailed(dup.error(), "UNIQUE")) << dup.error().message;
  EXPECT_TRUE(repo.Create("a.txt", "/sub/a.txt", kHashB, 1, owner, otherFolder));

  auto noFolder = repo.Create("b", "/b", kHashA, 1, owner, "no-such-folder");
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(ConstraintFailed(noFolder.error(), "FOREIGN KEY"));

  auto missing = repo.GetByID("no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// A content update raises the version by one and a rename leaves it alone, while both refresh
// updated_at.
TEST_F(FileRepoTest, UpdateRaisesVersionRenameKeepsIt) {
  FileRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  std::string id = InsertFile(folder, owner, "/a.txt", kHashA, 5);
  // Starting from version 3 shows that Update adds to the stored number: 3 becomes 4. The date far
  // in the past makes a refreshed updated_at visible without waiting for the clock.
  ExecOk("UPDATE files SET version = 3, updated_at = '2001-01-01 00:00:00' WHERE id = ?", id);
  const Timestamp old = ParseDbTime("2001-01-01 00:00:00");

  auto updated = repo.Update(id, kHashB, 9);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Version, 4);
  EXPECT_EQ(updated->Hash, kHashB);
  EXPECT_EQ(updated->Size, 9);
  EXPECT_NE(updated->UpdatedAt, old);

  // Update has just refreshed the time, so it is set back; otherwise a Rename that left it alone
  // would go unnoticed.
  ExecOk("UPDATE files SET updated_at = '2001-01-01 00:00:00' WHERE id = ?", id);
  auto renamed = repo.Rename(id, "b.txt", "/b.txt");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->Version, 4);
  EXPECT_EQ(renamed->Name, "b.txt");
  EXPECT_EQ(renamed->Path, "/b.txt");
  EXPECT_EQ(renamed->Hash, kHashB);
  EXPECT_NE(renamed->UpdatedAt, old);

  // Changing an unknown file is reported as not found, unlike Delete, which accepts an ID that
  // matches no row.
  for (auto result : {repo.Update("no-such-file", kHashA, 1), repo.Rename("no-such-file", "x", "/x")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().IsNotFound());
  }
}

// The expected order is by name, not path: "/x/a.txt" is named "a.txt" and comes first, although
// its path sorts after "/b.txt" and "/c.txt".
TEST_F(FileRepoTest, ListByFolderIsByNameAndDirectOnly) {
  FileRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  std::string sub = InsertFolder(owner, "/f/s", folder);
  InsertFile(folder, owner, "/c.txt");
  InsertFile(folder, owner, "/x/a.txt");
  InsertFile(folder, owner, "/b.txt");
  // Its name would sort before the others, so it would head the list if files of subfolders were
  // included.
  InsertFile(sub, owner, "/0.txt");

  auto files = repo.ListByFolder(folder);
  ASSERT_TRUE(files) << files.error().message;
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  // The listing does not tell an unknown folder from an empty one; both give an empty list without
  // an error.
  auto empty = repo.ListByFolder("no-such-folder");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileRepoTest, CountsByContentAndFolder) {
  FileRepo repo(Db());
  // Asked before any file exists, because an SQL SUM over no rows is NULL and the size must still
  // come out as 0.
  auto none = repo.CountAndSize();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->Count, 0);
  EXPECT_EQ(none->Size, 0);

  std::string owner = InsertUser("owner@example.com");
  std::string f1 = InsertFolder(owner, "/f1");
  std::string f2 = InsertFolder(owner, "/f2");
  std::string f3 = InsertFolder(owner, "/f3");
  // Three files share kHashA, two of them in f1, and one in f3 has kHashB. The totals below follow
  // from this: 4 files and 10 + 10 + 10 + 7 = 37.
  InsertFile(f1, owner, "/a", kHashA, 10);
  InsertFile(f1, owner, "/b", kHashA, 10);
  InsertFile(f2, owner, "/a", kHashA, 10);
  InsertFile(f3, owner, "/a", kHashB, 7);

  // Counts file rows, so the two files in f1 count separately. The fallback of -1 can't be a
  // count, so a failed call can't pass as one.
  EXPECT_EQ(repo.CountByHash(kHashA).value_or(-1), 3);
  EXPECT_EQ(repo.CountByHash(std::string(64, 'c')).value_or(-1), 0);

  // f1 holds the hash twice but must be listed once. The order of the IDs is not part of the
  // check, hence the sorting on both sides.
  auto folders = repo.ListFolderIDsByHash(kHashA);
  ASSERT_TRUE(folders) << folders.error().message;
  std::sort(folders->begin(), folders->end());
  std::vector<std::string> want{f1, f2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*folders, want);
  auto noFolders = repo.ListFolderIDsByHash(std::string(64, 'c'));
  ASSERT_TRUE(noFolders);
  EXPECT_TRUE(noFolders->empty());

  auto total = repo.CountAndSize();
  ASSERT_TRUE(total);
  EXPECT_EQ(total->Count, 4);
  EXPECT_EQ(total->Size, 37);
  auto inF1 = repo.CountAndSizeByFolder(f1);
  ASSERT_TRUE(inF1);
  EXPECT_EQ(inF1->Count, 2);
  EXPECT_EQ(inF1->Size, 20);
  // An unknown folder counts as zero files of zero size and is not an error.
  auto inNone = repo.CountAndSizeByFolder("no-such-folder");
  ASSERT_TRUE(inNone);
  EXPECT_EQ(inNone->Count, 0);
  EXPECT_EQ(inNone->Size, 0);
}

// Deleting a file must not take its history along: the event row stays and only its file reference
// becomes NULL.
TEST_F(FileRepoTest, DeleteKeepsEventsWithoutFileReference) {
  FileRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  std::string id = InsertFile(folder, owner, "/a.txt");
  std::string event = InsertEvent(owner, folder, id);

  ASSERT_TRUE(repo.Delete(id));
  EXPECT_FALSE(repo.GetByID(id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE id = ? AND file_id IS NULL", event), 1);
  EXPECT_TRUE(repo.Delete(id));  // no row matched: not an error
}

}  // namespace
}  // namespace fernlow::store::testing
