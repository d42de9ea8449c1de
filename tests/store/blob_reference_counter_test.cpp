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

class BlobReferenceCounterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = insertUser("ann@example.com");
    folder_ = insertFolder(user_, "/f");
  }

  void addFile(const std::string& hash) {
    auto f = FileRepo(db()).Create("a", "/" + newUuidV4(), hash, 1, user_, folder_);
    EXPECT_TRUE(f) << f.error().message;
  }
  void addVersion(const std::string& hash) {
    auto st = FileVersionRepo(db()).Save(newUuidV4(), 1, hash, 1, user_);
    EXPECT_TRUE(st) << st.error().message;
  }
  void addTrashEntry(const std::string& metadata) {
    model::TrashItem item{.OriginalType = "file", .OriginalID = newUuidV4(), .Name = "a", .Path = "/a",
                          .DeletedBy = user_, .ExpiresAt = Timestamp::now().plusSeconds(86400),
                          .Metadata = metadata};
    auto st = TrashRepo(db()).Create(item);
    EXPECT_TRUE(st) << st.error().message;
  }

  std::string user_, folder_;
};

TEST_F(BlobReferenceCounterTest, EachTableCountsAndAnyReferenceKeepsTheBlob) {
  struct Case {
    const char* name;
    int files, versions;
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
  BlobReferenceCounter isReferenced(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = sha256Hex(c.name);
    for (int i = 0; i < c.files; ++i) addFile(hash);
    for (int i = 0; i < c.versions; ++i) addVersion(hash);
    if (c.trashMetadata != nullptr) {
      std::string metadata = c.trashMetadata;
      if (auto at = metadata.find("%h"); at != std::string::npos) metadata.replace(at, 2, hash);
      addTrashEntry(metadata);
    }
    EXPECT_EQ(FileRepo(db()).CountByHash(hash).value_or(-1), c.files);
    EXPECT_EQ(FileVersionRepo(db()).CountByHash(hash).value_or(-1), c.versions);
    EXPECT_EQ(TrashRepo(db()).CountByHash(hash).value_or(-1), c.trashed);
    auto referenced = isReferenced(hash);
    ASSERT_TRUE(referenced) << referenced.error().message;
    EXPECT_EQ(*referenced, c.files + c.versions + c.trashed > 0);
  }
}

// A count that fails is an error, never "unreferenced"; tables after the
// first that refers to the hash are not asked.
TEST_F(BlobReferenceCounterTest, AFailedCountIsAnError) {
  const std::string kept = sha256Hex("kept"), other = sha256Hex("other");
  addFile(kept);
  execOk("ALTER TABLE file_versions RENAME TO file_versions_away");
  BlobReferenceCounter isReferenced(db());

  auto unknown = isReferenced(other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no such table: file_versions");
  auto file = isReferenced(kept);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(*file);
}

}  // namespace
}  // namespace fernlow::store::testing
