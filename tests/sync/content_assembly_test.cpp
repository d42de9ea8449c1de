// Assembling a content from request parts and ranges of an old content:
// byte for byte and with the right hash whichever order the ranges come in,
// from a store that hands out files (copied in the kernel) and from one
// that hands out streams (read front to back, opened again for a range
// behind); a vanished old content names the piece that needed it.
#include "sync/content_assembly.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/hex.h"
#include "support/piece_source.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

// The local store, but every content comes back as a stream in uneven
// pieces, the way an object store's body arrives.
class StreamingStore final : public storage::StorageBackend {
 public:
  explicit StreamingStore(storage::StorageBackend& inner) : inner_(inner) {}
  Status Delete(std::string_view hash) override { return inner_.Delete(hash); }
  Result<bool> Exists(std::string_view hash) override { return inner_.Exists(hash); }
  Status ListBlobs(const storage::BlobVisitor& visit) override { return inner_.ListBlobs(visit); }
  Result<storage::PutResult> Put(ByteSource& stream) override { return inner_.Put(stream); }
  Result<std::unique_ptr<ByteSource>> Get(std::string_view hash) override {
    ++opened;
    auto blob = inner_.Get(hash);
    if (!blob) return Fail(blob.error());
    auto bytes = ReadAtMost(**blob, 1 << 24);
    if (!bytes) return Fail(bytes.error());
    return std::unique_ptr<ByteSource>(std::make_unique<fernlow::testing::PieceSource>(std::move(*bytes), 4093));
  }
  int opened = 0;

 private:
  storage::StorageBackend& inner_;
};

class ContentAssemblyTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    for (size_t i = 0; i < old_.size(); ++i) old_[i] = static_cast<char>(i * 7 % 253);
    oldHash_ = PutBlob(old_);
    memoryPart_.memory = "sent in memory";
    memoryPart_.size = memoryPart_.memory.size();
    spilledPart_.tempPath = dir_.File("spilled-part");
    std::ofstream(spilledPart_.tempPath, std::ios::binary) << std::string(70000, 's');
    spilledPart_.size = 70000;
  }

  std::string ReadFile(const std::string& path) {
    auto source = FileByteSource::Open(path);
    EXPECT_TRUE(source);
    return *ReadAtMost(**source, 1 << 26);
  }

  std::string old_ = std::string(300000, '\0');
  std::string oldHash_;
  http::FormFile memoryPart_, spilledPart_;
};

TEST_F(ContentAssemblyTest, PiecesInAnyOrderFromFilesAndStreams) {
  // Old ranges forward, then one behind the last, then the same again.
  const std::vector<ContentPiece> pieces{
      {.oldOffset = 0, .length = 1000},      {.part = &memoryPart_},
      {.oldOffset = 200000, .length = 5000}, {.part = &spilledPart_},
      {.oldOffset = 100, .length = 90000},   {.oldOffset = 100, .length = 90000},
      {.oldOffset = 299999, .length = 1},
  };
  std::string want = old_.substr(0, 1000) + memoryPart_.memory + old_.substr(200000, 5000) + std::string(70000, 's') +
                     old_.substr(100, 90000) + old_.substr(100, 90000) + old_.substr(299999, 1);
  StreamingStore streams(*store_);
  for (storage::StorageBackend* store :
       {static_cast<storage::StorageBackend*>(store_.get()), static_cast<storage::StorageBackend*>(&streams)}) {
    auto assembled = AssembleContent(chunks_->Staging(), pieces, *store, oldHash_);
    ASSERT_TRUE(assembled) << assembled.error().message;
    EXPECT_EQ(assembled->staged.size, static_cast<int64_t>(want.size()));
    EXPECT_EQ(assembled->staged.hash, Sha256Hex(want));
    EXPECT_EQ(ReadFile(assembled->staged.path), want);
  }
  // Opened once, then again for the range behind, and again after it.
  EXPECT_EQ(streams.opened, 3);
}

TEST_F(ContentAssemblyTest, TheFileGoesWithItsOwner) {
  auto assembled = AssembleContent(chunks_->Staging(), std::vector<ContentPiece>{{.part = &memoryPart_}}, *store_, "");
  ASSERT_TRUE(assembled);
  std::string path = assembled->staged.path;
  EXPECT_TRUE(FileByteSource::Open(path));
  assembled->file.reset();
  EXPECT_FALSE(FileByteSource::Open(path));
}

TEST_F(ContentAssemblyTest, AMissingOrShortOldContentNamesThePiece) {
  const std::vector<ContentPiece> beyond{{.part = &memoryPart_}, {.oldOffset = 299000, .length = 2000}};
  StreamingStore streams(*store_);
  for (storage::StorageBackend* store :
       {static_cast<storage::StorageBackend*>(store_.get()), static_cast<storage::StorageBackend*>(&streams)}) {
    auto shortOld = AssembleContent(chunks_->Staging(), beyond, *store, oldHash_);
    ASSERT_FALSE(shortOld);
    EXPECT_EQ(shortOld.error().stage, static_cast<int>(Stage::OldPiece));
    EXPECT_TRUE(shortOld.error().message.starts_with("could not retrieve matching chunk 1 data: read old content: "))
        << shortOld.error().message;
  }
  ASSERT_TRUE(store_->Delete(oldHash_));
  auto gone =
      AssembleContent(chunks_->Staging(), std::vector<ContentPiece>{{.oldOffset = 0, .length = 10}}, *store_, oldHash_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().stage, static_cast<int>(Stage::OldPiece));
  EXPECT_TRUE(gone.error().message.starts_with("could not retrieve matching chunk 0 data: read old content: "))
      << gone.error().message;
}

}  // namespace
}  // namespace fernlow::sync
