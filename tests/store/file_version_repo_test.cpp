// FileVersionRepo against a real database: saved versions in order, the
// single-version look-up, and the removal of gone files' versions.
#include "store/file_version_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using FileVersionRepoTest = StoreTest;

// Versions are saved as 2, 1, 3, so the expected 3, 2, 1 can come only from ordering by version
// number; the reverse of the insertion order would be 3, 1, 2.
TEST_F(FileVersionRepoTest, SavedVersionsListNewestFirst) {
  FileVersionRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  for (int64_t v : {2, 1, 3}) {
    // Hash and size are both derived from v: version 3 gets 64 times '3' and size 30. The checks
    // on the front row below therefore also show that its columns belong together.
    auto s = repo.Save("file-1", v, std::string(64, static_cast<char>('0' + v)), v * 10, user);
    ASSERT_TRUE(s) << s.error().message;
  }
  // A row of another file; if the listing ignored the file ID, the size check below would see 4
  // instead of 3.
  ASSERT_TRUE(repo.Save("file-2", 1, std::string(64, 'f'), 1, user));

  auto list = repo.ListByFileID("file-1");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  std::vector<int64_t> versions;
  for (const auto& v : *list) versions.push_back(v.Version);
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 2, 1}));
  const model::FileVersion& newest = list->front();
  EXPECT_EQ(newest.ID.size(), 36u);
  EXPECT_EQ(newest.FileID, "file-1");
  EXPECT_EQ(newest.Hash, std::string(64, '3'));
  EXPECT_EQ(newest.Size, 30);
  EXPECT_EQ(newest.UpdatedBy, user);
  EXPECT_FALSE(newest.CreatedAt.IsZero());

  // An unknown file gives a successful, empty list, whereas GetByVersion reports a not-found
  // error.
  auto none = repo.ListByFileID("no-such-file");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FileVersionRepoTest, GetByVersionFindsOneOrNotFound) {
  FileVersionRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  // No files row exists for "file-1", so a version can be stored without its file. The user, in
  // contrast, must exist, as the last save of this test shows.
  ASSERT_TRUE(repo.Save("file-1", 1, std::string(64, 'a'), 4, user));
  // Nothing forbids a second row for the same version.
  ASSERT_TRUE(repo.Save("file-1", 1, std::string(64, 'a'), 4, user));

  auto v1 = repo.GetByVersion("file-1", 1);
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_EQ(v1->Version, 1);
  EXPECT_EQ(v1->Size, 4);
  // The first look-up misses by version, the second by file ID, so both must match for a row to be
  // found.
  for (auto missing : {repo.GetByVersion("file-1", 2), repo.GetByVersion("file-2", 1)}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().IsNotFound());
  }

  auto unknownUser = repo.Save("file-1", 2, std::string(64, 'a'), 4, "no-such-user");
  ASSERT_FALSE(unknownUser);
  EXPECT_TRUE(ConstraintFailed(unknownUser.error(), "FOREIGN KEY"));
}

// A purged trash entry takes its versions, every one of them, but not
// those of a file that lives again under that ID, nor those of files not
// asked for.
TEST_F(FileVersionRepoTest, DeleteOfGoneFilesSparesLiveFiles) {
  FileVersionRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  std::string folder = InsertFolder(user, "/f");
  // This files row is what makes "live" a living file; the other IDs below have versions but no
  // files row.
  ExecOk("INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) VALUES ('live', 'a', '/a', ?, 1, ?, ?)",
         std::string(64, 'a'), user, folder);
  ASSERT_TRUE(repo.Save("live", 1, std::string(64, 'b'), 1, user));
  ASSERT_TRUE(repo.Save("gone", 1, std::string(64, 'c'), 1, user));
  ASSERT_TRUE(repo.Save("gone", 2, std::string(64, 'c'), 1, user));
  ASSERT_TRUE(repo.Save("also-gone", 1, std::string(64, 'e'), 1, user));
  // Gone as well, but left out of the ID list, so its version must survive.
  ASSERT_TRUE(repo.Save("other", 1, std::string(64, 'd'), 1, user));

  const std::vector<std::string> ids{"live", "gone", "also-gone", "no-such-file"};
  auto hashes = repo.DeleteOfGoneFiles(ids);
  ASSERT_TRUE(hashes) << hashes.error().message;
  // The test relies on no particular order of the returned hashes.
  std::sort(hashes->begin(), hashes->end());
  // One hash comes back per deleted row, without merging equal ones: the two versions of "gone"
  // share a hash, which is therefore listed twice.
  EXPECT_EQ(*hashes, (std::vector<std::string>{std::string(64, 'c'), std::string(64, 'c'), std::string(64, 'e')}));
  EXPECT_EQ(repo.ListByFileID("live")->size(), 1u);
  EXPECT_TRUE(repo.ListByFileID("gone")->empty());
  EXPECT_TRUE(repo.ListByFileID("also-gone")->empty());
  EXPECT_EQ(repo.ListByFileID("other")->size(), 1u);
  EXPECT_TRUE(repo.DeleteOfGoneFiles({})->empty());
}

}  // namespace
}  // namespace fernlow::store::testing
