#include "sync/chunked_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "storage/local_disk_store.h"
#include "storage/storage_test_support.h"

namespace fernlow::sync {
namespace {

using namespace std::chrono_literals;
using fernlow::testing::BrokenSource;
using fernlow::testing::exists;
using fernlow::testing::HookedSource;
using fernlow::testing::listDir;
using fernlow::testing::mode;
using fernlow::testing::randomBytes;
using fernlow::testing::readAll;
using fernlow::testing::TempDir;
using fernlow::testing::writeFile;
using Clock = std::chrono::system_clock;

constexpr int64_t MiB = 1024 * 1024;

// A clock that moves only when the test says so.
class ManualClock {
 public:
  Clock::time_point now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

class ChunkedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = makeManager(); }

  std::unique_ptr<ChunkedUploadManager> makeManager(std::chrono::milliseconds interval = 0ms) {
    ChunkedUploadOptions options;
    options.clock = [this] { return clock_.now(); };
    options.cleanupInterval = interval;
    return NewChunkedUploadManager(storagePath(), options);
  }
  std::string storagePath() const { return dir_.file("storage"); }
  std::string staging() const { return storagePath() + "/chunks"; }

  ChunkedUploadState create(const std::string& id, int64_t totalSize, int64_t chunkSize) {
    auto s = manager_->CreateUpload(id, "folder-1", "/docs/a.bin", "user-1", totalSize, chunkSize, 3, false);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s.value_or(ChunkedUploadState{});
  }
  Status send(const std::string& id, int64_t index, std::string data) {
    StringByteSource src(std::move(data));
    return manager_->ReceiveChunk(id, index, src);
  }
  std::string errorOf(const Status& s) { return s ? std::string("<ok>") : s.error().message; }

  // Splits data into pieces of `chunkSize` (the last one shorter).
  static std::vector<std::string> split(const std::string& data, size_t chunkSize) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size(); at += chunkSize) pieces.push_back(data.substr(at, chunkSize));
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
  }

  TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<ChunkedUploadManager> manager_;
};

TEST_F(ChunkedUploadTest, CreateSettlesChunkSizeAndCount) {
  struct Case {
    int64_t totalSize, chunkSize;
    int64_t wantChunkSize;
    int wantChunks;
  };
  const Case cases[] = {
      {12 * MiB, 0, 5 * MiB, 3},
      {100 * MiB, 64 * MiB, 20 * MiB, 5},
      {10 * MiB, -7, 5 * MiB, 2},
      {0, 0, 5 * MiB, 1},
      {10, 3, 3, 4},
      {9, 3, 3, 3},
      {1, 1, 1, 1},
      {100'000, 1, 1, 100'000},
      {INT64_MAX, 20 * MiB, 20 * MiB, -1},  // far too many: refused below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.totalSize << " / " << c.chunkSize);
    auto s = manager_->CreateUpload("upload:f:/x", "f", "/x", "u", c.totalSize, c.chunkSize, 0, false);
    if (c.wantChunks < 0) {
      ASSERT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->ChunkSize, c.wantChunkSize);
    EXPECT_EQ(s->TotalChunks, c.wantChunks);
    EXPECT_EQ(s->Received, std::vector<bool>(static_cast<size_t>(c.wantChunks), false));
  }
}

TEST_F(ChunkedUploadTest, CreateRefusesMoreThanTheChunkBound) {
  auto s = manager_->CreateUpload("upload:f:/big", "f", "/big", "u", 100'001, 1, 0, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "too many chunks: 100001 (at most 100000)");
  EXPECT_FALSE(manager_->GetStatus("upload:f:/big").has_value());
  EXPECT_TRUE(listDir(staging()).empty());
}

TEST_F(ChunkedUploadTest, CreateRecordsTheStateAndADirectoryNamedByTheDigest) {
  const std::string id = "upload:folder-1:/docs/../../../etc/a.bin";
  auto s = manager_->CreateUpload(id, "folder-1", "/docs/a.bin", "user-1", 10, 4, 7, true);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->UploadID, id);
  EXPECT_EQ(s->FolderID, "folder-1");
  EXPECT_EQ(s->Path, "/docs/a.bin");
  EXPECT_EQ(s->UserID, "user-1");
  EXPECT_EQ(s->TotalSize, 10);
  EXPECT_EQ(s->BaseVersion, 7);
  EXPECT_TRUE(s->IsConflict);
  EXPECT_EQ(s->CreatedAt, clock_.now());
  EXPECT_EQ(s->TempDir, staging() + "/" + sha256Hex(id));
  const unsigned umask = fernlow::testing::currentUmask();
  EXPECT_EQ(mode(staging()), 0755u & ~umask);
  EXPECT_EQ(mode(s->TempDir), 0755u & ~umask);

  // The same file name in another folder: a directory of its own.
  auto other = manager_->CreateUpload("upload:folder-2:/docs/a.bin", "folder-2", "/docs/a.bin", "user-1", 10, 4, 0,
                                      false);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->TempDir, s->TempDir);
  EXPECT_EQ(listDir(staging()).size(), 2u);

  auto status = manager_->GetStatus(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->TempDir, s->TempDir);
  EXPECT_FALSE(manager_->GetStatus("upload:folder-3:/docs/a.bin").has_value());
}

TEST_F(ChunkedUploadTest, OutOfOrderChunksAssembleInIndexOrder) {
  const std::string id = "upload:folder-1:/docs/a.bin";
  const std::string content = randomBytes(2 * MiB + 12345, 1);
  auto pieces = split(content, MiB);
  ASSERT_EQ(create(id, static_cast<int64_t>(content.size()), MiB).TotalChunks, 3);

  for (int index : {2, 0, 1}) {
    EXPECT_FALSE(manager_->IsComplete(id));
    ASSERT_TRUE(send(id, index, pieces[static_cast<size_t>(index)])) << index;
  }
  EXPECT_TRUE(manager_->IsComplete(id));
  auto status = manager_->GetStatus(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Received, std::vector<bool>(3, true));
  const unsigned umask = fernlow::testing::currentUmask();
  EXPECT_EQ(mode(status->TempDir + "/chunk_2"), 0666u & ~umask);

  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ((*assembled)->hash(), sha256Hex(content));
  EXPECT_EQ((*assembled)->size(), static_cast<int64_t>(content.size()));
  EXPECT_EQ((*assembled)->length(), content.size());
  auto bytes = readAll(**assembled);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == content) << "assembled content differs";

  // The staged form goes into the store without a copy and reads back whole.
  auto store = storage::NewLocalDiskStore(storagePath());
  ASSERT_TRUE(store.has_value());
  auto stored = (*store)->PutStaged((*assembled)->staged());
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->hash, sha256Hex(content));
  const std::string privateName = (*assembled)->staged().path;
  assembled->reset();
  EXPECT_FALSE(exists(privateName)) << "the reader's own name goes with it";
  auto blob = (*store)->Get(stored->hash);
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(readAll(**blob).value_or("") == content);

  // Until Cleanup the upload can be assembled again (a failed completion
  // retries), and cleaning up leaves the stored blob alone.
  auto again = manager_->Assemble(id);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)->hash(), sha256Hex(content));
  again->reset();
  manager_->Cleanup(id);
  EXPECT_FALSE(manager_->GetStatus(id).has_value());
  EXPECT_TRUE(listDir(staging()).empty());
  EXPECT_TRUE((*store)->Exists(stored->hash).value_or(false));
}

TEST_F(ChunkedUploadTest, ChunksOfAnyLengthAndAnEmptyUpload) {
  // Lengths are not enforced: the content is whatever the chunks make.
  const std::string id = "upload:f:/odd";
  create(id, 30, 10);
  ASSERT_TRUE(send(id, 1, std::string(25, 'b')));
  ASSERT_TRUE(send(id, 0, "a"));
  ASSERT_TRUE(send(id, 2, ""));
  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(readAll(**assembled).value_or(""), "a" + std::string(25, 'b'));
  EXPECT_EQ((*assembled)->hash(), sha256Hex("a" + std::string(25, 'b')));

  const std::string empty = "upload:f:/empty";
  EXPECT_EQ(create(empty, 0, 0).TotalChunks, 1);
  ASSERT_TRUE(send(empty, 0, ""));
  auto nothing = manager_->Assemble(empty);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_EQ((*nothing)->hash(), sha256Hex(""));
  EXPECT_EQ((*nothing)->size(), 0);
}

// Chunks whose places are known (all but the last exactly the chunk size)
// are put together as they arrive; any other lengths are concatenated at
// assembly. Both give the chunks in index order, with their hash, in any
// order of arrival.
TEST_F(ChunkedUploadTest, ChunkLengthsDecideBetweenPlacingAndConcatenating) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<int> order;
  } cases[] = {
      {"regular, last shorter", {"aaaa", "bbbb", "cc"}, {2, 0, 1}},
      {"regular, last longer than the chunk size", {"aaaa", "bbbb", "cccccccccc"}, {1, 2, 0}},
      {"a short chunk after later ones were placed", {"aaaa", "bb", "cccc"}, {2, 0, 1}},
      {"a long first chunk", {"aaaaaaa", "bbbb", "cc"}, {0, 1, 2}},
      {"an empty chunk in the middle", {"aaaa", "", "cccc"}, {0, 2, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "upload:f:/len" + std::to_string(n++);
    create(id, 10, 4);
    for (int index : c.order) ASSERT_TRUE(send(id, index, c.chunks[static_cast<size_t>(index)]));
    std::string content;
    for (const auto& chunk : c.chunks) content += chunk;
    auto assembled = manager_->Assemble(id);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
    EXPECT_EQ(readAll(**assembled).value_or("?"), content);
    EXPECT_EQ((*assembled)->hash(), sha256Hex(content));
    EXPECT_EQ((*assembled)->size(), static_cast<int64_t>(content.size()));
  }
}

// A spilled request part becomes the chunk by a rename: the same file, not
// a copy. A refused one stays where it was, for its owner to remove.
TEST_F(ChunkedUploadTest, AChunkFileIsMovedIntoPlace) {
  const std::string id = "upload:f:/moved";
  auto s = create(id, 8, 4);
  auto spill = [&](const std::string& name, const std::string& data) {
    std::string path = staging() + "/" + name;
    writeFile(path, data);
    return path;
  };
  const std::string first = spill("part-0", "0123");
  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  ASSERT_TRUE(manager_->ReceiveChunkFile(id, 0, first));
  EXPECT_FALSE(exists(first));
  struct stat after {};
  ASSERT_EQ(::stat((s.TempDir + "/chunk_0").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  for (int64_t index : {0, 2}) {
    const std::string refused = spill("part-refused", "xxxx");
    EXPECT_FALSE(manager_->ReceiveChunkFile(id, index, refused)) << index;
    EXPECT_TRUE(exists(refused)) << index;
  }
  ASSERT_TRUE(manager_->ReceiveChunkFile(id, 1, spill("part-1", "4567")));
  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(readAll(**assembled).value_or("?"), "01234567");
}

TEST_F(ChunkedUploadTest, RefusedChunks) {
  const std::string id = "upload:f:/three";
  create(id, 30, 10);
  ASSERT_TRUE(send(id, 1, "first"));
  struct Case {
    std::string id;
    int64_t index;
    std::string want;
  };
  const Case cases[] = {
      {id, 1, "chunk 1 already received"},
      {id, 3, "invalid chunk index 3 (total 3)"},
      {id, -1, "invalid chunk index -1 (total 3)"},
      {"upload:f:/unknown", 0, "upload not found: upload:f:/unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(send(c.id, c.index, "second")), c.want);
  // The refused repeat changed nothing.
  EXPECT_EQ(fernlow::testing::readFile(manager_->GetStatus(id)->TempDir + "/chunk_1"), "first");
}

TEST_F(ChunkedUploadTest, ABrokenOffChunkLeavesNoFileAndCanBeSentAgain) {
  const std::string id = "upload:f:/broken";
  auto s = create(id, 20, 10);
  BrokenSource broken(randomBytes(600 * 1024, 2), "unexpected EOF");
  EXPECT_EQ(errorOf(manager_->ReceiveChunk(id, 0, broken)), "write chunk: unexpected EOF");
  EXPECT_TRUE(listDir(s.TempDir).empty());
  EXPECT_EQ(manager_->GetStatus(id)->Received, std::vector<bool>(2, false));

  ASSERT_TRUE(send(id, 0, "0123456789"));
  ASSERT_TRUE(send(id, 1, "abcdefghij"));
  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(readAll(**assembled).value_or(""), "0123456789abcdefghij");
}

// While one request is still writing a chunk, the same index is refused.
TEST_F(ChunkedUploadTest, AChunkBeingWrittenIsClaimed) {
  const std::string id = "upload:f:/claim";
  create(id, 20, 10);
  Status second;
  HookedSource first("from the first request", [&] { second = send(id, 0, "from the second request"); });
  ASSERT_TRUE(manager_->ReceiveChunk(id, 0, first));
  EXPECT_EQ(errorOf(second), "chunk 0 already received");
  EXPECT_FALSE(manager_->TryTakeForCompletion(id)) << "one chunk is still missing";
  ASSERT_TRUE(send(id, 1, "!"));
  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(readAll(**assembled).value_or(""), "from the first request!");
}

// Every chunk in its own thread, all at once, each then trying to complete
// as the chunk endpoint does: exactly one completes, and the content is right.
TEST_F(ChunkedUploadTest, ConcurrentChunksCompleteExactlyOnce) {
  constexpr int kChunks = 12;
  const std::string id = "upload:f:/parallel";
  const std::string content = randomBytes(kChunks * 64 * 1024 - 100, 8);
  auto pieces = split(content, 64 * 1024);
  create(id, static_cast<int64_t>(content.size()), 64 * 1024);

  std::latch start(kChunks);
  std::atomic<int> failures{0}, completions{0}, firstHooks{0};
  std::string assembledHash, assembledBytes;
  std::vector<std::thread> threads;
  for (int i = 0; i < kChunks; ++i) {
    threads.emplace_back([&, i] {
      StringByteSource src(pieces[static_cast<size_t>(i)]);
      start.arrive_and_wait();
      auto st = manager_->ReceiveChunk(id, i, src, [&](const ChunkedUploadState&) { ++firstHooks; });
      if (!st) ++failures;
      if (manager_->IsComplete(id) && manager_->TryTakeForCompletion(id)) {
        ++completions;
        auto assembled = manager_->Assemble(id);
        if (!assembled) return;
        assembledHash = (*assembled)->hash();
        assembledBytes = readAll(**assembled).value_or("");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(firstHooks.load(), 1);
  EXPECT_EQ(assembledHash, sha256Hex(content));
  EXPECT_TRUE(assembledBytes == content);
  EXPECT_FALSE(manager_->TryTakeForCompletion(id)) << "still taken";
}

TEST_F(ChunkedUploadTest, TakingForCompletion) {
  const std::string id = "upload:f:/take";
  create(id, 2, 1);
  EXPECT_FALSE(manager_->TryTakeForCompletion("upload:f:/none"));
  ASSERT_TRUE(send(id, 0, "a"));
  EXPECT_FALSE(manager_->TryTakeForCompletion(id));
  ASSERT_TRUE(send(id, 1, "b"));
  EXPECT_TRUE(manager_->TryTakeForCompletion(id));
  EXPECT_FALSE(manager_->TryTakeForCompletion(id));
  manager_->ReleaseCompletion(id);  // the completion failed: try again later
  EXPECT_TRUE(manager_->TryTakeForCompletion(id));
}

TEST_F(ChunkedUploadTest, AssembleOfAnIncompleteUploadNamesTheMissingChunk) {
  const std::string id = "upload:f:/gap";
  auto s = create(id, 30, 10);
  ASSERT_TRUE(send(id, 0, "0"));
  ASSERT_TRUE(send(id, 2, "2"));
  auto assembled = manager_->Assemble(id);
  ASSERT_FALSE(assembled.has_value());
  EXPECT_EQ(assembled.error().message,
            "open chunk 1: open " + s.TempDir + "/chunk_1: no such file or directory");
  EXPECT_EQ(manager_->Assemble("upload:f:/none").error().message, "upload not found: upload:f:/none");
}

// Staging damaged behind the manager's back is rebuilt from the chunks.
TEST_F(ChunkedUploadTest, AssembleRebuildsMissingStaging) {
  const std::string id = "upload:f:/rebuild";
  auto s = create(id, 20, 10);
  ASSERT_TRUE(send(id, 0, "0123456789"));
  ASSERT_TRUE(send(id, 1, "abcdefghij"));
  ASSERT_EQ(::unlink((s.TempDir + "/combined").c_str()), 0);
  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(readAll(**assembled).value_or(""), "0123456789abcdefghij");
  EXPECT_EQ((*assembled)->hash(), sha256Hex("0123456789abcdefghij"));

  // A chunk that is gone as well cannot be rebuilt: the error says which.
  assembled->reset();
  ::unlink((s.TempDir + "/combined").c_str());
  ASSERT_EQ(::unlink((s.TempDir + "/chunk_1").c_str()), 0);
  auto broken = manager_->Assemble(id);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "open chunk 1: open " + s.TempDir + "/chunk_1: no such file or directory");
  EXPECT_TRUE(manager_->GetStatus(id).has_value()) << "a failed assembly keeps the upload";
}

TEST_F(ChunkedUploadTest, CreatingAgainStartsOver) {
  const std::string id = "upload:f:/again";
  create(id, 20, 10);
  ASSERT_TRUE(send(id, 0, "old old ol"));
  auto fresh = create(id, 20, 10);
  EXPECT_EQ(fresh.Received, std::vector<bool>(2, false));
  EXPECT_TRUE(listDir(fresh.TempDir).empty());
  ASSERT_TRUE(send(id, 1, "NEW"));
  ASSERT_TRUE(send(id, 0, "new "));
  auto assembled = manager_->Assemble(id);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(readAll(**assembled).value_or(""), "new NEW");
  EXPECT_EQ(listDir(staging()).size(), 2u) << "the upload's directory and the reader's file";
}

// A chunk still being written when its upload is begun again (or cleaned
// up) lands nowhere: the new upload's directory and flags stay clean.
TEST_F(ChunkedUploadTest, AChunkInFlightNeverReachesTheNextUploadOfItsID) {
  const std::string id = "upload:f:/inflight";
  create(id, 20, 10);
  ChunkedUploadState fresh;
  HookedSource old("old bytes!", [&] { fresh = create(id, 20, 10); });
  EXPECT_EQ(errorOf(manager_->ReceiveChunk(id, 0, old)), "upload not found: " + id);
  EXPECT_TRUE(listDir(fresh.TempDir).empty());
  EXPECT_EQ(manager_->GetStatus(id)->Received, std::vector<bool>(2, false));

  HookedSource cleaned("gone", [&] { manager_->Cleanup(id); });
  EXPECT_EQ(errorOf(manager_->ReceiveChunk(id, 1, cleaned)), "upload not found: " + id);
  EXPECT_TRUE(listDir(staging()).empty());
}

TEST_F(ChunkedUploadTest, CleanupRemovesStateAndStaging) {
  const std::string id = "upload:f:/gone";
  auto s = create(id, 20, 10);
  ASSERT_TRUE(send(id, 0, "x"));
  manager_->Cleanup(id);
  manager_->Cleanup(id);  // unknown now: ignored
  EXPECT_FALSE(manager_->GetStatus(id).has_value());
  EXPECT_FALSE(exists(s.TempDir));
  EXPECT_EQ(errorOf(send(id, 1, "y")), "upload not found: " + id);
}

TEST_F(ChunkedUploadTest, StagingLeftByAnEarlierRunIsClearedAtStart) {
  manager_.reset();
  ASSERT_EQ(::mkdir((staging() + "/0123abcd").c_str(), 0755), 0);
  writeFile(staging() + "/0123abcd/chunk_0", "stale");
  writeFile(staging() + "/assembled-stale", "stale");
  writeFile(storagePath() + "/keep", "not staging");
  manager_ = makeManager();
  EXPECT_TRUE(listDir(staging()).empty());
  EXPECT_TRUE(exists(storagePath() + "/keep"));
}

TEST_F(ChunkedUploadTest, SweepDropsUploadsOlderThanADay) {
  auto old = create("upload:f:/old", 10, 0);
  clock_.advance(1h);
  auto young = create("upload:f:/young", 10, 0);
  ASSERT_TRUE(send("upload:f:/old", 0, "x"));

  clock_.advance(23h);  // old is exactly 24 hours old: kept
  manager_->SweepExpired();
  EXPECT_TRUE(manager_->GetStatus("upload:f:/old").has_value());

  clock_.advance(1s);
  manager_->SweepExpired();
  EXPECT_FALSE(manager_->GetStatus("upload:f:/old").has_value());
  EXPECT_FALSE(exists(old.TempDir));
  EXPECT_TRUE(manager_->GetStatus("upload:f:/young").has_value());
  EXPECT_TRUE(exists(young.TempDir));
}

// The loop sweeps on its own thread; the test waits for its effect (no
// timing is asserted) and then destroys the manager, which stops the loop.
TEST_F(ChunkedUploadTest, CleanupLoopSweepsAndStopsWithTheManager) {
  manager_ = makeManager(1ms);
  auto s = create("upload:f:/loop", 10, 0);
  clock_.advance(48h);
  while (manager_->GetStatus("upload:f:/loop").has_value()) std::this_thread::yield();
  EXPECT_FALSE(exists(s.TempDir));
  manager_.reset();

  // The default interval is ten minutes; destruction must not wait for it.
  auto idle = NewChunkedUploadManager(storagePath());
  idle.reset();
}

}  // namespace
}  // namespace fernlow::sync
