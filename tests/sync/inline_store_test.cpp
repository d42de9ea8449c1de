// Inline writes through the sync service on a real database and a real
// local blob store: a new path, the same content, new content, and above
// all that no file row is left naming a blob a concurrent deletion (into
// the trash, then purged) has collected.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/hex.h"
#include "sync/service.h"
#include "sync/sync_fixture.h"
#include "trash/service.h"

namespace fernlow::sync {
namespace {

// The real store, running `afterPut` once after a Put has returned: the
// moment between putting content and writing the row that refers to it.
class StoreWithPutHook : public storage::StorageBackend {
 public:
  explicit StoreWithPutHook(storage::StorageBackend& inner) : inner_(inner) {}
  Status Delete(std::string_view hash) override { return inner_.Delete(hash); }
  Result<bool> Exists(std::string_view hash) override { return inner_.Exists(hash); }
  Status ListBlobs(const storage::BlobVisitor& visit) override { return inner_.ListBlobs(visit); }
  Result<std::unique_ptr<ByteSource>> Get(std::string_view hash) override { return inner_.Get(hash); }
  Result<storage::PutResult> Put(ByteSource& stream) override {
    auto put = inner_.Put(stream);
    if (afterPut) std::exchange(afterPut, nullptr)();
    return put;
  }
  std::function<void()> afterPut;

 private:
  storage::StorageBackend& inner_;
};

class InlineStoreTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    user_ = InsertUser("ann@example.com");
    folder_ = InsertFolder(user_, "/work");
    hooked_ = std::make_unique<StoreWithPutHook>(*store_);
    service_ = std::make_unique<Service>(Db(), *hooked_, *blobRefs_, *chunks_, *merkle_);
    trash_ = std::make_unique<trash::Service>(Db(), *blobRefs_, nullptr);
  }

  model::File Inline(const std::string& path, const std::string& content) {
    auto file = service_->StoreInline(path, folder_, {user_}, content);
    EXPECT_TRUE(file) << file.error().message;
    return file.value_or(model::File{});
  }

  // Deletes the file into the trash and purges its entry: the blob goes
  // when nothing else refers to it.
  void DeleteAndPurge(const std::string& path) {
    auto file = service_->GetFileByPath(path, folder_);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(service_->DeleteFile(path, folder_, {user_}));
    auto entry = Db().QueryText("SELECT id FROM trash WHERE original_id = ?", file->ID);
    ASSERT_TRUE(entry) << entry.error().message;
    auto purged = trash_->Purge(*entry, user_);
    ASSERT_TRUE(purged) << purged.error().message;
  }

  // Every file row's content is stored.
  void ExpectNoRowWithoutItsBlob() {
    auto hashes = Db().QueryAll("SELECT hash FROM files", [](const store::Row& r) { return r.Text(0); });
    ASSERT_TRUE(hashes) << hashes.error().message;
    for (const std::string& hash : *hashes) EXPECT_TRUE(BlobStored(hash)) << hash;
  }

  int64_t Events() { return Count("SELECT COUNT(*) FROM sync_events"); }

  std::string user_, folder_;
  std::unique_ptr<StoreWithPutHook> hooked_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<trash::Service> trash_;
};

TEST_F(InlineStoreTest, CreatesKeepsAndVersions) {
  model::File created = Inline("/work/docs/a.txt", "first");  // the folder's path is taken off
  EXPECT_EQ((std::pair{created.Path, created.Name}), (std::pair<std::string, std::string>{"/docs/a.txt", "a.txt"}));
  EXPECT_EQ(created.Version, 1);
  EXPECT_EQ(created.Hash, Sha256Hex("first"));
  EXPECT_EQ(Events(), 1);

  model::File same = Inline("docs/a.txt", "first");
  EXPECT_EQ(same.ID, created.ID);
  EXPECT_EQ(same.Version, 1);
  EXPECT_EQ(same.UpdatedAt.unixSeconds, created.UpdatedAt.unixSeconds);
  EXPECT_EQ(Events(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_versions"), 0);

  model::File updated = Inline("/docs/a.txt", "second");
  EXPECT_EQ(updated.ID, created.ID);
  EXPECT_EQ(updated.Version, 2);
  EXPECT_EQ(updated.Hash, Sha256Hex("second"));
  EXPECT_EQ(Events(), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_versions WHERE file_id = ? AND hash = ?", created.ID, Sha256Hex("first")),
            1);
  EXPECT_TRUE(BlobStored(Sha256Hex("first")));  // the version still refers to it
}

TEST_F(InlineStoreTest, RowFailuresTellTheirStage) {
  Inline("/taken.txt", "one");
  ExecOk("CREATE TRIGGER no_insert BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no new files'); END");
  ExecOk("CREATE TRIGGER no_update BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'no changes'); END");
  auto created = service_->StoreInline("/new.txt", folder_, {user_}, "fresh");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().stage, static_cast<int>(Stage::CreateRow));
  EXPECT_TRUE(created.error().message.starts_with("create file: ")) << created.error().message;
  EXPECT_NE(created.error().message.find("no new files"), std::string::npos) << created.error().message;
  auto updated = service_->StoreInline("/taken.txt", folder_, {user_}, "two");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().stage, static_cast<int>(Stage::UpdateRow));
  EXPECT_TRUE(updated.error().message.starts_with("update file: ")) << updated.error().message;
  EXPECT_NE(updated.error().message.find("no changes"), std::string::npos) << updated.error().message;
  // Content no row came to refer to is not kept.
  EXPECT_FALSE(BlobStored(Sha256Hex("fresh")));
  EXPECT_FALSE(BlobStored(Sha256Hex("two")));
  // Unchanged content writes nothing, so nothing can fail.
  EXPECT_TRUE(service_->StoreInline("/taken.txt", folder_, {user_}, "one"));
}

// The deletion's clean-up runs exactly between the put (which found the
// blob present) and the row: the content is put again, and the row refers
// to a stored blob.
TEST_F(InlineStoreTest, ContentCollectedAfterThePutIsPutAgain) {
  const std::string content = "shared by a doomed file";
  Inline("/doomed.txt", content);
  hooked_->afterPut = [&] {
    DeleteAndPurge("/doomed.txt");
    EXPECT_FALSE(BlobStored(Sha256Hex(content)));
  };
  model::File copy = Inline("/copy.txt", content);
  EXPECT_EQ(copy.Hash, Sha256Hex(content));
  EXPECT_TRUE(BlobStored(copy.Hash));
  EXPECT_FALSE(hooked_->afterPut);
}

TEST_F(InlineStoreTest, ConcurrentDeleteAndInlineWritesOfOneContent) {
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string content = "round " + std::to_string(round);
    const std::string victim = "/victim-" + std::to_string(round) + ".txt";
    Inline(victim, content);
    std::latch start(2);
    Result<model::File> copy = Fail(InternalError("did not run"));
    std::thread deleter([&] {
      start.arrive_and_wait();
      DeleteAndPurge(victim);
    });
    std::thread writer([&] {
      start.arrive_and_wait();
      copy = service_->StoreInline("/copy-" + std::to_string(round) + ".txt", folder_, {user_}, content);
    });
    deleter.join();
    writer.join();
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_TRUE(BlobStored(copy->Hash));
  }
  ExpectNoRowWithoutItsBlob();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), kRounds);
}

}  // namespace
}  // namespace fernlow::sync
