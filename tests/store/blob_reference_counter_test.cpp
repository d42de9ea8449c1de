// Who refers to a content hash: the three repositories' counts by hash and
// BlobReferenceCounter, which combines them into the reference check of
// blob clean-up.
#include "store/blob_reference_counter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"
#include "store/trash_repo.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Adds rows that mention a content hash to the file, version and trash tables, then compares each
// repository's CountByHash with the combined yes or no of BlobReferenceCounter. SetUp creates the
// user and folder first, because the helpers put their ids into the rows they add.
class BlobReferenceCounterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = InsertUser("ann@example.com");
    folder_ = InsertFolder(user_, "/f");
  }

  // Each file gets a fresh path, so repeated calls give several rows that share one hash.
  void AddFile(const std::string& hash) {
    auto f = FileRepo(Db()).Create("a", "/" + NewUuidV4(), hash, 1, user_, folder_);
    EXPECT_TRUE(f) << f.error().message;
  }
  // The file id is new on each call, so version number 1 can be used again for the same hash.
  void AddVersion(const std::string& hash) {
    auto st = FileVersionRepo(Db()).Save(NewUuidV4(), 1, hash, 1, user_);
    EXPECT_TRUE(st) << st.error().message;
  }
  void AddTrashEntry(const std::string& metadata) {
    model::TrashItem item{.OriginalType = model::TrashType::File,
                          .OriginalID = NewUuidV4(),
                          .Name = "a",
                          .Path = "/a",
                          .DeletedBy = user_,
                          .ExpiresAt = Timestamp::Now().PlusSeconds(86400),
                          .Metadata = metadata};
    auto st = TrashRepo(Db()).Create(item);
    EXPECT_TRUE(st) << st.error().message;
  }

  std::string user_, folder_;
};

TEST_F(BlobReferenceCounterTest, EachTableCountsAndAnyReferenceKeepsTheBlob) {
  struct Case {
    const char* name;
    int files, versions;
    // The first "%h" is replaced; metadata without it, such as the "0000" entry, is stored as
    // written.
    const char* trashMetadata;  // with "%h" for the hash; null = no entry
    int trashed;
  };
  const Case cases[] = {
      {"nothing", 0, 0, nullptr, 0},
      {"one file", 1, 0, nullptr, 0},
      {"two files", 2, 0, nullptr, 0},
      {"a version", 0, 1, nullptr, 0},
      {"a trash entry", 0, 0, R"({"hash":"%h","size":1})", 1},
      // Trash metadata is searched, not parsed: any mention counts.
      {"a trash entry mentioning it elsewhere", 0, 0, R"({"note":"was %h"})", 1},
      {"a trash entry of other content", 0, 0, R"({"hash":"0000"})", 0},
      {"all three", 1, 2, R"({"hash":"%h"})", 1},
  };
  BlobReferenceCounter isReferenced(Db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows from earlier cases stay in the database, so each case hashes its own name to count only
    // its own rows. Case names must therefore differ.
    const std::string hash = Sha256Hex(c.name);
    for (int i = 0; i < c.files; ++i) AddFile(hash);
    for (int i = 0; i < c.versions; ++i) AddVersion(hash);
    if (c.trashMetadata != nullptr) {
      std::string metadata = c.trashMetadata;
      if (auto at = metadata.find("%h"); at != std::string::npos) metadata.replace(at, 2, hash);
      AddTrashEntry(metadata);
    }
    // A failed count becomes -1, which matches no expected number and so fails the check.
    EXPECT_EQ(FileRepo(Db()).CountByHash(hash).value_or(-1), c.files);
    EXPECT_EQ(FileVersionRepo(Db()).CountByHash(hash).value_or(-1), c.versions);
    EXPECT_EQ(TrashRepo(Db()).CountByHash(hash).value_or(-1), c.trashed);
    auto referenced = isReferenced(hash);
    ASSERT_TRUE(referenced) << referenced.error().message;
    // The sum is taken before the comparison: "all three" gives 1 + 2 + 1 = 4, so true, while "a
    // trash entry of other content" gives 0, so false.
    EXPECT_EQ(*referenced, c.files + c.versions + c.trashed > 0);
  }
}

// A count that fails is an error, never "unreferenced"; tables after the
// first that refers to the hash are not asked.
TEST_F(BlobReferenceCounterTest, AFailedCountIsAnError) {
  const std::string kept = Sha256Hex("kept"), other = Sha256Hex("other");
  AddFile(kept);
  // Renaming the table makes its count fail with a real database error while the files table stays
  // readable.
  ExecOk("ALTER TABLE file_versions RENAME TO file_versions_away");
  BlobReferenceCounter isReferenced(Db());

  // No file has this hash, so the check goes on to the missing table and must return its error.
  auto unknown = isReferenced(other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no such table: file_versions");
  // The file row settles the answer before file_versions is read, so the missing table does no
  // harm.
  auto file = isReferenced(kept);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(*file);
}

}  // namespace
}  // namespace fernlow::store::testing
