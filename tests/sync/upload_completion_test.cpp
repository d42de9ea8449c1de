// Completions of uploads through the sync service on a real database, blob
// store and chunk staging in temporary directories: a completion whose row
// cannot be written leaves nothing behind but what a retry needs, and the
// retry then writes the file as the first try would have.
#include "sync/upload_completion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "base/byte_source.h"
#include "base/hex.h"
#include "storage/storage_test_support.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

constexpr int64_t kChunk = ChunkedUploadManager::kMinChunkSize;
constexpr char kRefuseFiles[] =
    "CREATE TRIGGER refuse_files BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'rows refused'); END";

class UploadCompletionTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
    folder_ = InsertFolder(ann_, "/f");
    InsertUserShare(folder_, bob_, "editor", ann_);
    service_ = NewService();
    uploads_ = std::make_unique<UploadCompletion>(*service_, *chunks_);
  }

  UploadInit Init(const std::string& path, const std::string& content, int64_t chunkSize) {
    UploadInitRequest request{.Path = path,
                              .FolderID = folder_,
                              .Hash = Sha256Hex(content),
                              .Size = static_cast<int64_t>(content.size()),
                              .ChunkSize = chunkSize};
    auto init = service_->InitUpload({ann_}, request);
    EXPECT_TRUE(init) << init.error().message;
    return init.value_or(UploadInit{});
  }

  // Sends every chunk of the content to the upload; what follows the last.
  Result<ChunkOutcome> SendChunks(const std::string& uploadID, const std::string& content) {
    Result<ChunkOutcome> last = Fail(InternalError("no chunk sent"));
    for (int64_t i = 0; i * kChunk < static_cast<int64_t>(content.size()); ++i) {
      StringByteSource chunk(content.substr(static_cast<size_t>(i * kChunk), static_cast<size_t>(kChunk)));
      auto received = chunks_->ReceiveChunk(uploadID, {ann_}, i, chunk);
      EXPECT_TRUE(received) << received.error().message;
      last = uploads_->AfterChunk(uploadID, {ann_});
    }
    return last;
  }

  // Nothing of the failed completion is in the database or the store.
  void ExpectNothingWritten(const std::string& content) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 0);
    EXPECT_FALSE(BlobStored(Sha256Hex(content)));
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<UploadCompletion> uploads_;
  std::string ann_, bob_, folder_;
};

TEST_F(UploadCompletionTest, AChunkedCompletionWhoseRowFailsCanBeRetried) {
  const std::string content = fernlow::testing::RandomBytes(static_cast<size_t>(kChunk + kChunk / 2), 7);
  UploadInit init = Init("/big.bin", content, kChunk);
  ASSERT_EQ(init.Response.TotalChunks, 2);
  const std::string& uploadID = init.Response.UploadID;

  ExecOk(kRefuseFiles);
  auto failed = SendChunks(uploadID, content);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, static_cast<int>(Stage::CreateRow));
  EXPECT_NE(failed.error().message.find("rows refused"), std::string::npos) << failed.error().message;
  ExpectNothingWritten(content);
  // The upload stays whole, with its chunks, and is not held by anyone.
  auto state = chunks_->GetStatus(uploadID);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Received.All());
  EXPECT_TRUE(fernlow::testing::Exists(state->TempDir));

  ExecOk("DROP TRIGGER refuse_files");
  auto retried = uploads_->Complete(uploadID, {ann_});
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->File.Path, "/big.bin");
  EXPECT_EQ(retried->File.Version, 1);
  EXPECT_FALSE(retried->ConflictCopy);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'create'"), 1);
  EXPECT_TRUE(BlobStored(Sha256Hex(content)));
  EXPECT_FALSE(chunks_->GetStatus(uploadID));
  EXPECT_FALSE(fernlow::testing::Exists(state->TempDir));
}

// The record that this init asked for a new file outlives a failed
// completion: when another creation of the path comes before the retry,
// the retry's content still becomes a conflict copy beside it rather than
// its next version.
TEST_F(UploadCompletionTest, ASentCompletionWhoseRowFailsKeepsItsInitForTheRetry) {
  const std::string content = "ann's first words";
  UploadInit init = Init("/note.txt", content, 0);
  auto id = ParseUploadId(init.Response.UploadID);
  ASSERT_TRUE(id);

  ExecOk(kRefuseFiles);
  StringByteSource first(content);
  auto failed = service_->CompleteSentUpload(*id, {ann_}, first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, static_cast<int>(Stage::CreateRow));
  ExpectNothingWritten(content);

  ExecOk("DROP TRIGGER refuse_files");
  StringByteSource bobs("bob came first");
  ASSERT_TRUE(service_->CompleteUpload("/note.txt", folder_, {bob_}, bobs));
  StringByteSource again(content);
  auto retried = service_->CompleteSentUpload(*id, {ann_}, again);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_TRUE(retried->ConflictCopy);
  EXPECT_NE(retried->File.Path, "/note.txt");
  EXPECT_EQ(Count("SELECT version FROM files WHERE path = '/note.txt'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(UploadCompletionTest, RefusalsNameTheirStep) {
  const std::string content = fernlow::testing::RandomBytes(static_cast<size_t>(kChunk + 1), 8);
  UploadInit init = Init("/two.bin", content, kChunk);
  const std::string& uploadID = init.Response.UploadID;
  struct Case {
    const char* what;
    Result<CompletedUpload> completed;
    ErrorKind kind;
    int stage;
  };
  Case cases[] = {
      {"not all chunks in", uploads_->Complete(uploadID, {ann_}), ErrorKind::Conflict, static_cast<int>(Stage::Take)},
      {"no such upload", uploads_->Complete("upload:f:/none", {ann_}), ErrorKind::NotFound,
       static_cast<int>(Stage::Take)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.completed);
    EXPECT_EQ(c.completed.error().kind, c.kind) << c.completed.error().message;
    EXPECT_EQ(c.completed.error().stage, c.stage);
  }
  auto progress = uploads_->Progress("upload:f:/none", ann_);
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().stage, static_cast<int>(Stage::Progress));

  // A chunk of the upload's ID that does not belong with it makes other
  // content than was declared: never stored, and the upload goes.
  std::string other = content;
  other[0] = static_cast<char>(other[0] ^ 1);
  auto mixed = SendChunks(uploadID, other);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().stage, static_cast<int>(Stage::Match));
  EXPECT_TRUE(mixed.error().IsConflict());
  EXPECT_FALSE(chunks_->GetStatus(uploadID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);
}

}  // namespace
}  // namespace fernlow::sync
