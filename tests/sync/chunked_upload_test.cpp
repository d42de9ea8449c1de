/*
 * Drives the chunked upload manager on real staging directories, from creating an upload through
 * receiving chunks, taking it for completion and assembling it to cleanup or expiry. The fixture's
 * managers get a clock moved by hand and a streaming sink that records its calls, so tests decide
 * when uploads age and compare notifications exactly. An upload is named by an ID together with a
 * generation, and calls that carry an older generation must not touch a newer upload of the same
 * ID. Overlapping requests are produced by sources that call back into the manager while being
 * read, so those tests need no timing.
 */
#include "sync/chunked_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "storage/local_disk_store.h"
#include "storage/storage_test_support.h"

namespace fernlow::sync {
namespace {

using namespace std::chrono_literals;
using fernlow::testing::BrokenSource;
using fernlow::testing::Exists;
using fernlow::testing::HookedSource;
using fernlow::testing::ListDir;
using fernlow::testing::Mode;
using fernlow::testing::RandomBytes;
using fernlow::testing::ReadAll;
using fernlow::testing::TempDir;
using fernlow::testing::WriteFile;
using Clock = std::chrono::system_clock;

constexpr int64_t MiB = 1024 * 1024;
constexpr char kOwner[] = "user-1";
const std::string kDeclared(64, 'a');  // a declared SHA-256, not that of the content

// Turns the bitmap into a vector that the assertions can compare whole with an expected pattern
// and print when it differs.
std::vector<bool> Flags(const ChunkBitmap& bits) {
  std::vector<bool> flags(bits.Size());
  for (size_t i = 0; i < bits.Size(); ++i) flags[i] = bits[i];
  return flags;
}

// What the manager told streaming, as text lines in order.
class StreamingLog final : public UploadStreaming {
 public:
  void StartStreaming(std::string_view uploadID, uint64_t generation, std::string_view, std::string_view,
                      std::string_view, int, int64_t, int64_t) override {
    // The hook is taken out before it runs, so a start reached from inside it would not run it
    // again. It runs without `mu_` held: a hook that ends the upload comes back through
    // StopStreaming into Add, which locks that mutex.
    if (beforeStart) std::exchange(beforeStart, {})();
    Add("start " + std::string(uploadID) + " #" + std::to_string(generation));
  }
  void ChunkAvailable(std::string_view uploadID, uint64_t generation, int chunkIndex, std::string_view) override {
    Add("chunk " + std::to_string(chunkIndex) + " " + std::string(uploadID) + " #" + std::to_string(generation));
  }
  void StopStreaming(std::string_view uploadID, uint64_t generation) override {
    Add("stop " + std::string(uploadID) + " #" + std::to_string(generation));
  }
  // Hands over the lines so far and leaves the log empty, so a later call returns just what was
  // told in between.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  std::function<void()> beforeStart;  // runs once, in the next start

 private:
  // Chunks received in several threads report here at once, hence the lock; the order of the lines
  // is the order in which the calls got it.
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  // Guards `lines_` alone. `beforeStart` is not covered, so it has to be set before the chunk that
  // triggers the start is sent.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock that moves only when the test says so.
class ManualClock {
 public:
  // Locked because a manager's cleanup thread may read the time while the test moves it.
  Clock::time_point Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  // Starts fifty years of 365 days after the epoch, so that taking an upload's lifetime off the
  // current time still gives a time after the epoch.
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

class ChunkedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = MakeManager(); }

  // The clock, the interval and the streaming sink are set here whatever `options` holds, so
  // callers use it for the other settings, such as the bounds on pending uploads. The manager
  // keeps references into the fixture through the clock's lambda and the sink's address, and must
  // not outlive it.
  std::unique_ptr<ChunkedUploadManager> MakeManager(std::chrono::milliseconds interval = 0ms,
                                                    ChunkedUploadOptions options = {}) {
    options.clock = [this] { return clock_.Now(); };
    options.cleanupInterval = interval;
    options.streaming = &streaming_;
    return NewChunkedUploadManager(StoragePath(), options);
  }
  std::string StoragePath() const { return dir_.File("storage"); }
  std::string Staging() const { return ChunkStaging(StoragePath()).Root(); }

  // Fills in the same folder, path, owner and hash for any ID. A refusal is recorded as a test
  // failure and gives back an empty state, because ASSERT macros cannot be used in a function that
  // returns a value.
  ChunkedUploadState Create(const std::string& id, int64_t totalSize, int64_t chunkSize) {
    auto s = manager_->CreateUpload(id, "folder-1", "/docs/a.bin", kOwner, kDeclared, totalSize, chunkSize, 3, false);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s.value_or(ChunkedUploadState{});
  }
  // The index goes through unchecked, so that tests can also send negative ones and ones past the
  // end. The source lives just for this call: ReceiveChunk has to be finished with it when it
  // returns.
  Status Send(const std::string& id, int64_t index, std::string data, std::string_view user = kOwner) {
    StringByteSource src(std::move(data));
    return manager_->ReceiveChunk(id, {std::string(user)}, index, src);
  }
  // The upload that carries the ID now.
  uint64_t GenerationOf(const std::string& id) const {
    // Gives 0 when no upload has the ID.
    auto s = manager_->GetStatus(id);
    return s ? s->Generation : 0;
  }
  // Follows the ID to whichever upload holds it at the moment; tests about an older generation
  // call the manager directly with the number they kept.
  Result<std::unique_ptr<AssembledUpload>> Assemble(const std::string& id) {
    return manager_->Assemble(id, GenerationOf(id));
  }
  // Success has a text of its own, so comparing with an expected message also fails when the call
  // was wrongly accepted.
  std::string ErrorOf(const Status& s) { return s ? std::string("<ok>") : s.error().message; }

  // Splits data into pieces of `chunkSize` (the last one shorter).
  static std::vector<std::string> Split(const std::string& data, size_t chunkSize) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size(); at += chunkSize) pieces.push_back(data.substr(at, chunkSize));
    // Empty data still makes one, empty, piece, just as the manager counts one chunk for an upload
    // of size 0.
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
  }

  TempDir dir_;
  ManualClock clock_;
  StreamingLog streaming_;
  // Declared last and so destroyed first, while the sink, the clock and the directory that it uses
  // still exist.
  std::unique_ptr<ChunkedUploadManager> manager_;
};

TEST_F(ChunkedUploadTest, CreateSettlesChunkSizeAndCount) {
  struct Case {
    int64_t totalSize, chunkSize;
    int64_t wantChunkSize;
    int wantChunks;
  };
  // A size of zero or less settles at 5 MiB and one above 20 MiB at 20 MiB; the count is then
  // rounded up. So 12 MiB in chunks of 5 MiB gives 3, and 3 MiB + 1 byte in chunks of 1 MiB gives
  // 4. In the last row, adding the chunk size before dividing would overflow 64 bits; the answer
  // must be a refusal, not a small or negative count.
  const Case cases[] = {
      {12 * MiB, 0, 5 * MiB, 3},
      {100 * MiB, 64 * MiB, 20 * MiB, 5},
      {10 * MiB, -7, 5 * MiB, 2},
      {0, 0, 5 * MiB, 1},
      // Below 1 MiB a chunk size settles at 1 MiB.
      {10, 3, MiB, 1},
      {3 * MiB, 1, MiB, 3},
      {3 * MiB + 1, MiB - 1, MiB, 4},
      {3 * MiB, MiB, MiB, 3},
      {3 * MiB, MiB + 1, MiB + 1, 3},
      {INT64_MAX, 20 * MiB, 20 * MiB, -1},  // far too many: refused below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.totalSize << " / " << c.chunkSize);
    // The ID and the user are the same in each row, so an accepted init replaces the one before it
    // and the uploads do not pile up against the bounds on pending ones.
    auto s = manager_->CreateUpload("upload:f:/x", "f", "/x", "u", kDeclared, c.totalSize, c.chunkSize, 0, false);
    if (c.wantChunks < 0) {
      ASSERT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->ChunkSize, c.wantChunkSize);
    EXPECT_EQ(s->TotalChunks, c.wantChunks);
    EXPECT_EQ(Flags(s->Received), std::vector<bool>(static_cast<size_t>(c.wantChunks), false));
  }
}

TEST_F(ChunkedUploadTest, CreateRefusesMoreThanTheChunkBound) {
  // The requested chunk size of 1 byte first settles at 1 MiB, so 100,001 MiB makes 100,001
  // chunks, one more than allowed. The refusal must come before any state or directory is made.
  auto s = manager_->CreateUpload("upload:f:/big", "f", "/big", "u", kDeclared, 100'001 * MiB, 1, 0, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "too many chunks: 100001 (at most 100000)");
  EXPECT_FALSE(manager_->GetStatus("upload:f:/big").has_value());
  EXPECT_TRUE(ListDir(Staging()).empty());
}

TEST_F(ChunkedUploadTest, CreateRefusesADeclaredHashThatIsNoSha256) {
  // Besides wrong lengths, the list has 64 characters of which the last is no hex digit, and a
  // text of 8 MiB, which must be refused like the short ones.
  for (const std::string& hash : {std::string(), std::string("c0ffee"), std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "g", std::string(8 << 20, 'a')}) {
    // Cut to 70 characters: enough to show the 65-digit case whole while keeping the 8 MiB one out
    // of the output.
    SCOPED_TRACE(hash.substr(0, 70));
    auto s = manager_->CreateUpload("upload:f:/h", "f", "/h", "u", hash, 2 * MiB, MiB, 0, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "declared hash is not 64 hex digits");
    EXPECT_TRUE(s.error().IsInvalid());
  }
  EXPECT_FALSE(manager_->GetStatus("upload:f:/h").has_value());
  EXPECT_TRUE(ListDir(Staging()).empty());
}

// The ID contains slashes and ".." parts. The directory is named by the SHA-256 of the ID, so none
// of them becomes part of a path and the directory lies directly under the staging root. The
// declared hash is in upper case, which counts as hex too.
TEST_F(ChunkedUploadTest, CreateRecordsTheStateAndADirectoryNamedByTheDigest) {
  const std::string id = "upload:folder-1:/docs/../../../etc/a.bin";
  auto s = manager_->CreateUpload(id, "folder-1", "/docs/a.bin", "user-1", std::string(64, 'C'), 10, 4, 7, true);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->UploadID, id);
  EXPECT_EQ(s->FolderID, "folder-1");
  EXPECT_EQ(s->Path, "/docs/a.bin");
  EXPECT_EQ(s->UserID, "user-1");
  EXPECT_EQ(s->DeclaredHash, std::string(64, 'C')) << "kept as written";
  EXPECT_EQ(s->TotalSize, 10);
  EXPECT_EQ(s->BaseVersion, 7);
  EXPECT_TRUE(s->IsConflict);
  EXPECT_EQ(s->CreatedAt, clock_.Now());
  EXPECT_EQ(s->TempDir, ChunkStaging(StoragePath()).UploadDir(id));
  // mkdir takes the umask's bits off the mode it is given, so the expected mode is worked out from
  // the umask in force: 0755 under 022, 0750 under 027.
  const unsigned umask = fernlow::testing::CurrentUmask();
  EXPECT_EQ(Mode(Staging()), 0755u & ~umask);
  EXPECT_EQ(Mode(s->TempDir), 0755u & ~umask);

  // The same file name in another folder: a directory of its own.
  auto other = manager_->CreateUpload("upload:folder-2:/docs/a.bin", "folder-2", "/docs/a.bin", "user-1", kDeclared, 10,
                                      4, 0, false);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->TempDir, s->TempDir);
  EXPECT_NE(other->Generation, s->Generation);
  EXPECT_EQ(ListDir(Staging()).size(), 2u);

  // The state can be looked up later under the full ID; the same path in a folder with no upload
  // finds nothing.
  auto status = manager_->GetStatus(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->TempDir, s->TempDir);
  EXPECT_EQ(status->Generation, s->Generation);
  EXPECT_FALSE(manager_->GetStatus("upload:folder-3:/docs/a.bin").has_value());
}

TEST_F(ChunkedUploadTest, OutOfOrderChunksAssembleInIndexOrder) {
  const std::string id = "upload:folder-1:/docs/a.bin";
  // Two full chunks and a last one of 12,345 bytes.
  const std::string content = RandomBytes(2 * MiB + 12345, 1);
  auto pieces = Split(content, MiB);
  ASSERT_EQ(Create(id, static_cast<int64_t>(content.size()), MiB).TotalChunks, 3);

  // The last chunk comes first, so its bytes have to be placed at 2 MiB while nothing precedes
  // them. The upload must count as incomplete before each of the three sends.
  for (int index : {2, 0, 1}) {
    EXPECT_FALSE(manager_->IsComplete(id));
    ASSERT_TRUE(Send(id, index, pieces[static_cast<size_t>(index)])) << index;
  }
  EXPECT_TRUE(manager_->IsComplete(id));
  auto status = manager_->GetStatus(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(Flags(status->Received), std::vector<bool>(3, true));
  const unsigned umask = fernlow::testing::CurrentUmask();
  // The mode of an ordinary new file, not the 0600 that mkstemp would give one.
  EXPECT_EQ(Mode(ChunkStaging::ChunkPath(status->TempDir, 2)), 0666u & ~umask);

  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  // The upload declared another hash, yet assembly succeeds and reports the hash of the bytes: it
  // does not compare the two, so whoever completes the upload has to.
  EXPECT_EQ((*assembled)->Hash(), Sha256Hex(content));
  EXPECT_EQ((*assembled)->Size(), static_cast<int64_t>(content.size()));
  EXPECT_EQ((*assembled)->Length(), content.size());
  auto bytes = ReadAll(**assembled);
  ASSERT_TRUE(bytes.has_value());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of random bytes on a
  // difference.
  EXPECT_TRUE(*bytes == content) << "assembled content differs";

  // The staged form goes into the store without a copy and reads back whole.
  auto store = storage::NewLocalDiskStore(StoragePath());
  // The store uses the same storage path that staging lies under, so both are normally on one file
  // system, as linking or renaming a file requires.
  ASSERT_TRUE(store.has_value());
  auto stored = (*store)->PutStaged((*assembled)->Staged());
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->hash, Sha256Hex(content));
  const std::string privateName = (*assembled)->Staged().path;
  assembled->reset();
  EXPECT_FALSE(Exists(privateName)) << "the reader's own name goes with it";
  // Read after the reader and its private file are gone: the stored blob must not depend on that
  // name.
  auto blob = (*store)->Get(stored->hash);
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(ReadAll(**blob).value_or("") == content);

  // Until Cleanup the upload can be assembled again (a failed completion
  // retries), and cleaning up leaves the stored blob alone.
  auto again = Assemble(id);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)->Hash(), Sha256Hex(content));
  again->reset();
  // Cleanup takes the upload's state and its staging directory, but the blob checked below belongs
  // to the store by now.
  manager_->Cleanup(id, GenerationOf(id));
  EXPECT_FALSE(manager_->GetStatus(id).has_value());
  EXPECT_TRUE(ListDir(Staging()).empty());
  EXPECT_TRUE((*store)->Exists(stored->hash).value_or(false));
}

TEST_F(ChunkedUploadTest, ChunksOfAnyLengthAndAnEmptyUpload) {
  // Lengths are not enforced: the content is whatever the chunks make.
  const std::string id = "upload:f:/odd";
  // Declares three chunks of 1 MiB and then sends 1, 25 and 0 bytes. Each index has to arrive, but
  // neither the chunk size nor the declared total is held against the lengths.
  Create(id, 3 * MiB, MiB);
  ASSERT_TRUE(Send(id, 1, std::string(25, 'b')));
  ASSERT_TRUE(Send(id, 0, "a"));
  ASSERT_TRUE(Send(id, 2, ""));
  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(ReadAll(**assembled).value_or(""), "a" + std::string(25, 'b'));
  EXPECT_EQ((*assembled)->Hash(), Sha256Hex("a" + std::string(25, 'b')));

  const std::string empty = "upload:f:/empty";
  // An empty file still has one chunk, so its client sends one empty chunk before the upload is
  // complete.
  EXPECT_EQ(Create(empty, 0, 0).TotalChunks, 1);
  ASSERT_TRUE(Send(empty, 0, ""));
  auto nothing = Assemble(empty);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_EQ((*nothing)->Hash(), Sha256Hex(""));
  EXPECT_EQ((*nothing)->Size(), 0);
}

// Chunks whose places are known (all but the last exactly the chunk size)
// are put together as they arrive; any other lengths are concatenated at
// assembly. Both give the chunks in index order, with their hash, in any
// order of arrival.
TEST_F(ChunkedUploadTest, ChunkLengthsDecideBetweenPlacingAndConcatenating) {
  const std::string a(MiB, 'a'), b(MiB, 'b'), c4(MiB, 'c');
  // In the third case chunk 2 arrives first and would belong at 2 MiB if chunk 1 were full. Chunk
  // 1 then brings two bytes, which moves chunk 2 to 1 MiB + 2, so what was placed early can no
  // longer be used and the chunks must be joined from their own files.
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<int> order;
  } cases[] = {
      {"regular, last shorter", {a, b, "cc"}, {2, 0, 1}},
      {"regular, last longer than the chunk size", {a, b, c4 + "cccccc"}, {1, 2, 0}},
      {"a short chunk after later ones were placed", {a, "bb", c4}, {2, 0, 1}},
      {"a long first chunk", {a + "aaa", b, "cc"}, {0, 1, 2}},
      {"an empty chunk in the middle", {a, "", c4}, {0, 2, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "upload:f:/len" + std::to_string(n++);
    // The declared size of 2 MiB + 2 gives three chunks in each case, whatever lengths are sent
    // afterwards.
    Create(id, 2 * MiB + 2, MiB);
    for (int index : c.order) ASSERT_TRUE(Send(id, index, c.chunks[static_cast<size_t>(index)]));
    std::string content;
    for (const auto& chunk : c.chunks) content += chunk;
    auto assembled = Assemble(id);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
    // A failed read turns into "?", which equals none of the expected contents.
    EXPECT_TRUE(ReadAll(**assembled).value_or("?") == content);
    EXPECT_EQ((*assembled)->Hash(), Sha256Hex(content));
    EXPECT_EQ((*assembled)->Size(), static_cast<int64_t>(content.size()));
  }
}

// A spilled request part becomes the chunk by a rename: the same file, not
// a copy. A refused one stays where it was, for its owner to remove.
TEST_F(ChunkedUploadTest, AChunkFileIsMovedIntoPlace) {
  const std::string id = "upload:f:/moved";
  auto s = Create(id, 2 * MiB, MiB);
  // Writes the file into the staging root, next to the upload directories, since a rename works
  // only within one file system.
  auto spill = [&](const std::string& name, const std::string& data) {
    std::string path = Staging() + "/" + name;
    WriteFile(path, data);
    return path;
  };
  const std::string first = spill("part-0", "0123");
  // The inode number is compared across the move: a rename keeps it, while a copy would be a new
  // file with another number.
  struct stat before{};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  ASSERT_TRUE(manager_->ReceiveChunkFile(id, {kOwner}, 0, first));
  EXPECT_FALSE(Exists(first));
  struct stat after{};
  ASSERT_EQ(::stat(ChunkStaging::ChunkPath(s.TempDir, 0).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Index 0 has been received already and index 2 is past the end of a two-chunk upload. In both
  // cases the caller's file must still be there, because the caller has to remove it.
  for (int64_t index : {0, 2}) {
    const std::string refused = spill("part-refused", "xxxx");
    EXPECT_FALSE(manager_->ReceiveChunkFile(id, {kOwner}, index, refused)) << index;
    EXPECT_TRUE(Exists(refused)) << index;
  }
  // A free and valid index, so the user alone is the reason for this refusal; the real owner can
  // still send chunk 1 below.
  const std::string foreign = spill("part-foreign", "yyyy");
  EXPECT_EQ(manager_->ReceiveChunkFile(id, {"user-2"}, 1, foreign).error().kind, ErrorKind::Forbidden);
  EXPECT_TRUE(Exists(foreign));
  ASSERT_TRUE(manager_->ReceiveChunkFile(id, {kOwner}, 1, spill("part-1", "4567")));
  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(ReadAll(**assembled).value_or("?"), "01234567");
}

TEST_F(ChunkedUploadTest, RefusedChunks) {
  const std::string id = "upload:f:/three";
  Create(id, 3 * MiB, MiB);
  // Makes the first row below a repeat of a chunk that is already in.
  ASSERT_TRUE(Send(id, 1, "first"));
  struct Case {
    std::string id;
    int64_t index;
    std::string user;
    std::string want;
    ErrorKind kind;
  };
  // The last row has an index out of range as well as a wrong user and must be answered as
  // Forbidden: told about the index, a stranger would learn how many chunks the upload has.
  const Case cases[] = {
      {id, 1, kOwner, "chunk 1 already received", ErrorKind::Conflict},
      {id, 3, kOwner, "invalid chunk index 3 (total 3)", ErrorKind::Invalid},
      {id, -1, kOwner, "invalid chunk index -1 (total 3)", ErrorKind::Invalid},
      {"upload:f:/unknown", 0, kOwner, "upload not found: upload:f:/unknown", ErrorKind::NotFound},
      // The owner is checked before anything else is told.
      {id, 0, "user-2", "upload " + id + " belongs to another user", ErrorKind::Forbidden},
      {id, 7, "", "upload " + id + " belongs to another user", ErrorKind::Forbidden},
  };
  for (const auto& c : cases) {
    auto st = Send(c.id, c.index, "second", c.user);
    EXPECT_EQ(ErrorOf(st), c.want);
    if (!st) {
      EXPECT_EQ(st.error().kind, c.kind) << c.want;
    }
  }
  // Index 1 alone is set, so the refused requests for index 0 left no claim or flag behind.
  EXPECT_EQ(Flags(manager_->GetStatus(id)->Received), (std::vector<bool>{false, true, false}));
  // The refused repeat changed nothing.
  EXPECT_EQ(fernlow::testing::ReadFile(ChunkStaging::ChunkPath(manager_->GetStatus(id)->TempDir, 1)), "first");
}

TEST_F(ChunkedUploadTest, ABrokenOffChunkLeavesNoFileAndCanBeSentAgain) {
  const std::string id = "upload:f:/broken";
  auto s = Create(id, 2 * MiB, MiB);
  // The source delivers 600 KiB and then fails, so part of the chunk has been read by the time the
  // error comes.
  BrokenSource broken(RandomBytes(600 * 1024, 2), "unexpected EOF");
  EXPECT_EQ(ErrorOf(manager_->ReceiveChunk(id, {kOwner}, 0, broken)), "write chunk: unexpected EOF");
  EXPECT_TRUE(ListDir(s.TempDir).empty());
  EXPECT_EQ(Flags(manager_->GetStatus(id)->Received), std::vector<bool>(2, false));

  // The failed attempt must have given its claim on index 0 back; otherwise this would be refused
  // as already received.
  ASSERT_TRUE(Send(id, 0, "0123456789"));
  ASSERT_TRUE(Send(id, 1, "abcdefghij"));
  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_EQ(ReadAll(**assembled).value_or(""), "0123456789abcdefghij");
}

// While one request is still writing a chunk, the same index is refused.
TEST_F(ChunkedUploadTest, AChunkBeingWrittenIsClaimed) {
  const std::string id = "upload:f:/claim";
  Create(id, 2 * MiB, MiB);
  Status second;
  // The hook sends the same index from within the first request's read, so the overlap happens at
  // a fixed point and in one thread. A manager that kept a plain mutex locked while reading would
  // deadlock here.
  HookedSource first("from the first request", [&] { second = Send(id, 0, "from the second request"); });
  ASSERT_TRUE(manager_->ReceiveChunk(id, {kOwner}, 0, first));
  EXPECT_EQ(ErrorOf(second), "chunk 0 already received");
  EXPECT_FALSE(manager_->TryTakeForCompletion(id, kOwner)) << "one chunk is still missing";
  ASSERT_TRUE(Send(id, 1, "!"));
  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(ReadAll(**assembled).value_or(""), "from the first request!");
}

// Every chunk in its own thread, all at once, each then trying to complete
// as the chunk endpoint does: exactly one completes, and the content is right.
TEST_F(ChunkedUploadTest, ConcurrentChunksCompleteExactlyOnce) {
  constexpr int kChunks = 6;
  const std::string id = "upload:f:/parallel";
  // Six chunks, the last one 100 bytes short of full.
  const std::string content = RandomBytes(kChunks * MiB - 100, 8);
  auto pieces = Split(content, MiB);
  const uint64_t generation = Create(id, static_cast<int64_t>(content.size()), MiB).Generation;

  // Holds the threads back until all six are ready, so that the chunks are received at the same
  // time instead of one after another.
  std::latch start(kChunks);
  std::atomic<int> failures{0}, completions{0};
  std::string assembledHash, assembledBytes;
  std::vector<std::thread> threads;
  for (int i = 0; i < kChunks; ++i) {
    threads.emplace_back([&, i] {
      StringByteSource src(pieces[static_cast<size_t>(i)]);
      start.arrive_and_wait();
      auto st = manager_->ReceiveChunk(id, {kOwner}, i, src);
      if (!st) ++failures;
      // Asked after each chunk, as any of them may turn out to be the last. Several threads can
      // find the upload complete at once; taking it lets one through and refuses the others.
      if (auto taken = manager_->TryTakeForCompletion(id, kOwner)) {
        ++completions;
        auto assembled = manager_->Assemble(id, taken->Generation);
        if (!assembled) return;
        // Written without a lock: one thread at most gets past the take, and the strings are read
        // after the joins. If assembly fails they stay empty, and the hash comparison below
        // reports it.
        assembledHash = (*assembled)->Hash();
        assembledBytes = ReadAll(**assembled).value_or("");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(assembledHash, Sha256Hex(content));
  EXPECT_TRUE(assembledBytes == content);
  // The completion was neither released nor cleaned up, so even the owner is refused.
  auto again = manager_->TryTakeForCompletion(id, kOwner);
  ASSERT_FALSE(again) << "still taken";
  EXPECT_EQ(again.error().message, "upload " + id + " is being completed");

  // Streaming heard of the first chunk once, before any chunk was in, and
  // of every chunk once.
  auto told = streaming_.Take();
  ASSERT_EQ(told.size(), static_cast<size_t>(kChunks + 1));
  const std::string suffix = id + " #" + std::to_string(generation);
  EXPECT_EQ(told.front(), "start " + suffix);
  // The start must be the first line, but chunks may be announced in any order, so the rest is
  // sorted. Sorting as text matches the numeric order because the indexes have one digit.
  std::sort(told.begin() + 1, told.end());
  for (int i = 0; i < kChunks; ++i)
    EXPECT_EQ(told[static_cast<size_t>(i) + 1], "chunk " + std::to_string(i) + " " + suffix);
}

TEST_F(ChunkedUploadTest, TakingForCompletion) {
  const std::string id = "upload:f:/take";
  const auto created = Create(id, 2 * MiB, MiB);
  // Meant for attempts that should be refused: one that succeeds would return "<taken>" and leave
  // the upload taken for the steps after it.
  auto refusal = [&](const std::string& which, std::string_view user) {
    auto taken = manager_->TryTakeForCompletion(which, user);
    return taken ? std::string("<taken>") : taken.error().message;
  };
  EXPECT_EQ(refusal("upload:f:/none", kOwner), "upload not found: upload:f:/none");
  ASSERT_TRUE(Send(id, 0, "a"));
  EXPECT_EQ(refusal(id, kOwner), "not all chunks received");
  ASSERT_TRUE(Send(id, 1, "b"));
  // Another user can neither take it nor keep its owner from taking it.
  EXPECT_EQ(refusal(id, "user-2"), "upload " + id + " belongs to another user");
  // Taking hands back the state as well, with the generation that Assemble, ReleaseCompletion and
  // Cleanup ask for and the declared hash to check the content against.
  auto taken = manager_->TryTakeForCompletion(id, kOwner);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Generation, created.Generation);
  EXPECT_EQ(taken->DeclaredHash, kDeclared);
  EXPECT_EQ(Flags(taken->Received), std::vector<bool>(2, true));
  EXPECT_EQ(refusal(id, kOwner), "upload " + id + " is being completed");
  manager_->ReleaseCompletion(id, created.Generation);  // the completion failed: try again later
  EXPECT_TRUE(manager_->TryTakeForCompletion(id, kOwner));
}

// What a completion does with the upload it took never reaches a newer
// upload of the same ID (a device began it again while the last chunk of
// the old one was being completed).
TEST_F(ChunkedUploadTest, CompletionActsOnlyOnTheUploadItTook) {
  const std::string id = "upload:f:/retaken";
  Create(id, MiB, MiB);
  ASSERT_TRUE(Send(id, 0, "old content"));
  auto taken = manager_->TryTakeForCompletion(id, kOwner);
  ASSERT_TRUE(taken);

  // Begun again by its owner while the first upload is taken. The two have the same directory
  // path, which comes from the ID alone, so the generation is what tells them apart.
  const auto newer = Create(id, MiB, MiB);
  ASSERT_NE(newer.Generation, taken->Generation);
  ASSERT_TRUE(Send(id, 0, "new content"));
  // With the old generation, Assemble answers as if the upload did not exist, while
  // ReleaseCompletion and Cleanup do nothing and report nothing.
  EXPECT_EQ(manager_->Assemble(id, taken->Generation).error().message, "upload not found: " + id);
  manager_->ReleaseCompletion(id, taken->Generation);
  manager_->Cleanup(id, taken->Generation);

  auto status = manager_->GetStatus(id);
  ASSERT_TRUE(status) << "the newer upload was cleaned up";
  EXPECT_EQ(status->Generation, newer.Generation);
  EXPECT_TRUE(Exists(ChunkStaging::ChunkPath(newer.TempDir, 0)));
  // The newer upload does not inherit the taken mark of the one it replaced, and its own chunk is
  // what gets assembled.
  auto again = manager_->TryTakeForCompletion(id, kOwner);
  ASSERT_TRUE(again) << again.error().message;
  auto assembled = manager_->Assemble(id, again->Generation);
  ASSERT_TRUE(assembled) << assembled.error().message;
  EXPECT_EQ(ReadAll(**assembled).value_or(""), "new content");
}

TEST_F(ChunkedUploadTest, AssembleOfAnIncompleteUploadNamesTheMissingChunk) {
  const std::string id = "upload:f:/gap";
  auto s = Create(id, 3 * MiB, MiB);
  ASSERT_TRUE(Send(id, 0, "0"));
  ASSERT_TRUE(Send(id, 2, "2"));
  // Assemble does not ask for a completed take first: the gap shows when the chunk's file cannot
  // be opened, and the error names that file.
  auto assembled = Assemble(id);
  ASSERT_FALSE(assembled.has_value());
  EXPECT_EQ(assembled.error().message,
            "open chunk 1: open " + ChunkStaging::ChunkPath(s.TempDir, 1) + ": no such file or directory");
  EXPECT_EQ(manager_->Assemble("upload:f:/none", 1).error().message, "upload not found: upload:f:/none");
}

// Staging damaged behind the manager's back is rebuilt from the chunks.
TEST_F(ChunkedUploadTest, AssembleRebuildsMissingStaging) {
  const std::string id = "upload:f:/rebuild";
  auto s = Create(id, 2 * MiB, MiB);
  const std::string content = RandomBytes(2 * MiB, 5);
  ASSERT_TRUE(Send(id, 0, content.substr(0, MiB)));
  ASSERT_TRUE(Send(id, 1, content.substr(MiB)));
  // The file is there because both chunks are exactly 1 MiB and were placed as they arrived; the
  // assertion proves that. With it gone, the content has to come from the separate chunk files.
  ASSERT_EQ(::unlink(ChunkStaging::CombinedPath(s.TempDir).c_str()), 0);
  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message;
  EXPECT_TRUE(ReadAll(**assembled).value_or("") == content);
  EXPECT_EQ((*assembled)->Hash(), Sha256Hex(content));

  // A chunk that is gone as well cannot be rebuilt: the error says which.
  assembled->reset();
  ::unlink(ChunkStaging::CombinedPath(s.TempDir).c_str());
  // The chunk files are the last copy of the content, so with one of them missing there is nothing
  // left to rebuild from.
  ASSERT_EQ(::unlink(ChunkStaging::ChunkPath(s.TempDir, 1).c_str()), 0);
  auto broken = Assemble(id);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message,
            "open chunk 1: open " + ChunkStaging::ChunkPath(s.TempDir, 1) + ": no such file or directory");
  EXPECT_TRUE(manager_->GetStatus(id).has_value()) << "a failed assembly keeps the upload";
}

TEST_F(ChunkedUploadTest, CreatingAgainStartsOver) {
  const std::string id = "upload:f:/again";
  Create(id, 2 * MiB, MiB);
  ASSERT_TRUE(Send(id, 0, "old old ol"));
  // The same owner and ID again: the flags are clear and the directory is empty, though its path
  // is the same as before.
  auto fresh = Create(id, 2 * MiB, MiB);
  EXPECT_EQ(Flags(fresh.Received), std::vector<bool>(2, false));
  EXPECT_TRUE(ListDir(fresh.TempDir).empty());
  ASSERT_TRUE(Send(id, 1, "NEW"));
  // Accepted although the first upload had received index 0, and the shorter text must not be
  // followed by leftovers of the old one.
  ASSERT_TRUE(Send(id, 0, "new "));
  auto assembled = Assemble(id);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(ReadAll(**assembled).value_or(""), "new NEW");
  EXPECT_EQ(ListDir(Staging()).size(), 2u) << "the upload's directory and the reader's file";
}

// A chunk still being written when its upload is begun again (or cleaned
// up) lands nowhere: the new upload's directory and flags stay clean.
TEST_F(ChunkedUploadTest, AChunkInFlightNeverReachesTheNextUploadOfItsID) {
  const std::string id = "upload:f:/inflight";
  Create(id, 2 * MiB, MiB);
  ChunkedUploadState fresh;
  // The new upload is created while the old one's chunk is still being read. When the read ends,
  // the chunk's own upload is gone, so the sender is told "not found" even though the ID is in use
  // again.
  HookedSource old("old bytes!", [&] { fresh = Create(id, 2 * MiB, MiB); });
  EXPECT_EQ(ErrorOf(manager_->ReceiveChunk(id, {kOwner}, 0, old)), "upload not found: " + id);
  EXPECT_TRUE(ListDir(fresh.TempDir).empty());
  EXPECT_EQ(Flags(manager_->GetStatus(id)->Received), std::vector<bool>(2, false));

  // The same with a cleanup in the middle. Afterwards staging must be completely empty, with no
  // partial file and no directory recreated by the late write.
  HookedSource cleaned("gone", [&] { manager_->Cleanup(id, fresh.Generation); });
  EXPECT_EQ(ErrorOf(manager_->ReceiveChunk(id, {kOwner}, 1, cleaned)), "upload not found: " + id);
  EXPECT_TRUE(ListDir(Staging()).empty());
}

// Streaming hears of every end of an upload, naming the generation that
// ended, so that no record outlives its upload: replaced by a new init,
// cleaned up after completion or refusal, expired.
TEST_F(ChunkedUploadTest, StreamingIsToldOfEveryEnd) {
  const std::string id = "upload:f:/told";
  // Builds the line that the log writes for this upload, with the generation of the state passed
  // in.
  auto named = [&](const char* what, const ChunkedUploadState& s) {
    return std::string(what) + " " + id + " #" + std::to_string(s.Generation);
  };
  const auto first = Create(id, 2 * MiB, MiB);
  ASSERT_TRUE(Send(id, 1, "b"));
  const auto second = Create(id, 2 * MiB, MiB);
  ASSERT_TRUE(Send(id, 0, "a"));
  manager_->Cleanup(id, first.Generation);  // not the upload under way: ignored
  manager_->Cleanup(id, second.Generation);
  const auto third = Create(id, 2 * MiB, MiB);
  ASSERT_TRUE(Send(id, 0, "a"));
  // The third upload is not cleaned up by the test; it ends by passing the age limit of 24 hours.
  clock_.Advance(25h);
  manager_->SweepExpired();
  // The start comes with the first chunk to arrive, which is index 1 in the first upload. The
  // stale cleanup leaves no line: the second generation is stopped once.
  EXPECT_EQ(streaming_.Take(),
            (std::vector<std::string>{named("start", first), named("chunk 1", first), named("stop", first),
                                      named("start", second), named("chunk 0", second), named("stop", second),
                                      named("start", third), named("chunk 0", third), named("stop", third)}));
}

// An upload that ends while its first chunk is being announced: the start
// reaches streaming after the end did, and is ended again.
TEST_F(ChunkedUploadTest, AStartAfterTheEndIsEndedAgain) {
  const std::string id = "upload:f:/late";
  const auto s = Create(id, 2 * MiB, MiB);
  // The hook runs inside StartStreaming before that call is logged, so the cleanup's stop comes
  // ahead of the start. The manager has to notice that the upload is gone and send a second stop,
  // or the streaming side would keep a record of an upload that has ended.
  streaming_.beforeStart = [&] { manager_->Cleanup(id, s.Generation); };
  EXPECT_EQ(ErrorOf(Send(id, 0, "a")), "upload not found: " + id);
  const std::string suffix = id + " #" + std::to_string(s.Generation);
  EXPECT_EQ(streaming_.Take(), (std::vector<std::string>{"stop " + suffix, "start " + suffix, "stop " + suffix}));
}

TEST_F(ChunkedUploadTest, CleanupRemovesStateAndStaging) {
  const std::string id = "upload:f:/gone";
  auto s = Create(id, 2 * MiB, MiB);
  ASSERT_TRUE(Send(id, 0, "x"));
  // State, directory and the right to send further chunks go together; the checks below look at
  // each.
  manager_->Cleanup(id, s.Generation);
  manager_->Cleanup(id, s.Generation);  // unknown now: ignored
  EXPECT_FALSE(manager_->GetStatus(id).has_value());
  EXPECT_FALSE(Exists(s.TempDir));
  EXPECT_EQ(ErrorOf(Send(id, 1, "y")), "upload not found: " + id);
}

TEST_F(ChunkedUploadTest, StagingLeftByAnEarlierRunIsClearedAtStart) {
  // The first manager is destroyed before the leftovers are written, so they stand for files that
  // no running manager knows of. The next one clears them while being made, and what lies beside
  // the staging root stays.
  manager_.reset();
  ASSERT_EQ(::mkdir((Staging() + "/0123abcd").c_str(), 0755), 0);
  WriteFile(ChunkStaging::ChunkPath(Staging() + "/0123abcd", 0), "stale");
  WriteFile(Staging() + "/assembled-stale", "stale");
  WriteFile(StoragePath() + "/keep", "not staging");
  manager_ = MakeManager();
  EXPECT_TRUE(ListDir(Staging()).empty());
  EXPECT_TRUE(Exists(StoragePath() + "/keep"));
}

TEST_F(ChunkedUploadTest, SweepDropsUploadsOlderThanADay) {
  auto old = Create("upload:f:/old", 10, 0);
  clock_.Advance(1h);
  auto young = Create("upload:f:/young", 10, 0);
  // Sent an hour after the upload began, and still the upload is dropped 24 hours and a second
  // after its creation: age counts from the start, and a chunk does not renew it.
  ASSERT_TRUE(Send("upload:f:/old", 0, "x"));

  clock_.Advance(23h);  // old is exactly 24 hours old: kept
  manager_->SweepExpired();
  EXPECT_TRUE(manager_->GetStatus("upload:f:/old").has_value());

  // One second past the limit for the old upload, while the young one is 23 hours and a second
  // old.
  clock_.Advance(1s);
  manager_->SweepExpired();
  EXPECT_FALSE(manager_->GetStatus("upload:f:/old").has_value());
  EXPECT_FALSE(Exists(old.TempDir));
  EXPECT_TRUE(manager_->GetStatus("upload:f:/young").has_value());
  EXPECT_TRUE(Exists(young.TempDir));
}

// Uploads in progress are bounded per user and in all. An upload begun
// again by its user takes the place of the one it replaces; another user's
// upload in progress is never replaced; a refused init changes nothing.
TEST_F(ChunkedUploadTest, PendingUploadsAreBoundedPerUserAndInAll) {
  // The limit in all is below twice the limit per user, so a second user can meet it while still
  // under a limit of their own.
  manager_ = MakeManager(0ms, {.maxPendingPerUser = 2, .maxPendingTotal = 3});
  const std::string perUser = "too many uploads in progress: at most 2 per user";
  const std::string inAll = "too many uploads in progress: at most 3 in all";
  auto inProgress = [](const char* path) {
    return "upload in progress: upload:f:" + std::string(path) + " is another user's";
  };
  // The rows build on each other, so their order matters. After the first five, u1 holds /a and /b
  // and u2 holds /d, which is three in all; u2's /e is then refused by the total although u2 has
  // just one upload.
  const struct {
    std::string user, path, want;
    ErrorKind kind = ErrorKind::TooMany;
  } steps[] = {
      {"u1", "/a", ""},
      {"u1", "/b", ""},
      {"u1", "/c", perUser},
      {"u1", "/a", ""},  // its own again: still two
      {"u2", "/d", ""},
      {"u2", "/e", inAll},
      {"u2", "/a", inProgress("/a"), ErrorKind::Conflict},  // u1's stays
      {"u1", "/d", inProgress("/d"), ErrorKind::Conflict},
      {"u1", "/a", ""},
      {"u2", "/e", inAll},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.user + " " + step.path);
    const std::string id = "upload:f:" + step.path;
    // Taken before the init so that a refusal can be compared with it: the same generation, or
    // still no upload at all, means that nothing was replaced or added.
    const auto before = manager_->GetStatus(id);
    auto s = manager_->CreateUpload(id, "f", step.path, step.user, kDeclared, 2 * MiB, MiB, 0, false);
    if (step.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, step.want);
    EXPECT_EQ(s.error().kind, step.kind);
    const auto after = manager_->GetStatus(id);
    ASSERT_EQ(after.has_value(), before.has_value());
    if (after) EXPECT_EQ(after->Generation, before->Generation);
  }
  auto ownerOf = [&](const std::string& path) {
    auto s = manager_->GetStatus("upload:f:" + path);
    return s ? s->UserID : "<none>";
  };
  EXPECT_EQ(ownerOf("/a"), "u1");
  EXPECT_EQ(ownerOf("/b"), "u1");
  EXPECT_EQ(ownerOf("/d"), "u2");
  EXPECT_EQ(ListDir(Staging()).size(), 3u) << "a refused init stages nothing";

  // Once the other user's upload has expired, the path is free again.
  clock_.Advance(ChunkedUploadManager::kUploadLifetime + 1s);
  // The test calls no sweep before this. The init itself must look past the expired upload of u2,
  // both for the path and for the count, which stood at its limit of three.
  auto taken = manager_->CreateUpload("upload:f:/d", "f", "/d", "u3", kDeclared, 2 * MiB, MiB, 0, false);
  EXPECT_TRUE(taken.has_value()) << taken.error().message;
}

// However an upload ends, its place is free for the next one.
TEST_F(ChunkedUploadTest, AnUploadThatEndsFreesItsPlace) {
  // With a single place in all, the second upload can begin just when the first has really given
  // its place back.
  manager_ = MakeManager(0ms, {.maxPendingPerUser = 1, .maxPendingTotal = 1});
  // Each way to end an upload is a function, so that the same before-and-after check runs for all
  // of them.
  const struct {
    const char* name;
    std::function<void(const ChunkedUploadState&)> end;
  } ends[] = {
      {"completed",
       [&](const ChunkedUploadState& s) {
         auto taken = manager_->TryTakeForCompletion(s.UploadID, kOwner);
         ASSERT_TRUE(taken) << taken.error().message;
         manager_->Cleanup(s.UploadID, taken->Generation);
       }},
      {"cleaned up after a refusal", [&](const ChunkedUploadState& s) { manager_->Cleanup(s.UploadID, s.Generation); }},
      {"expired",
       [&](const ChunkedUploadState&) {
         clock_.Advance(25h);
         manager_->SweepExpired();
       }},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.name);
    const auto first = Create("upload:f:/first", 10, MiB);
    ASSERT_TRUE(Send(first.UploadID, 0, "0123456789"));
    // Sent by another user, who has no upload yet, so this refusal comes from the limit in all and
    // not from the one per user.
    auto refused = manager_->CreateUpload("upload:f:/second", "f", "/second", "user-2", kDeclared, 10, MiB, 0, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().IsTooMany());

    c.end(first);
    auto second = manager_->CreateUpload("upload:f:/second", "f", "/second", "user-2", kDeclared, 10, MiB, 0, false);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // Frees the place again, so the next round starts with no upload pending.
    manager_->Cleanup(second->UploadID, second->Generation);
  }
}

// An upload holds nothing per chunk until a chunk arrives, whatever it
// declared; then a bit per declared chunk.
TEST_F(ChunkedUploadTest, PerChunkStateIsTakenOnlyWhenChunksArrive) {
  // Hides the file's hash constant of the same name within this test; Create still passes the
  // hash.
  constexpr int64_t kDeclared = ChunkedUploadManager::kMaxChunks;
  // Twenty uploads of 100,000 chunks each would hold about 250 KB of flags if the memory were
  // taken when an upload is created.
  for (int i = 0; i < 20; ++i) Create("upload:f:/big" + std::to_string(i), kDeclared * MiB, MiB);
  Create("upload:f:/small", 10, MiB);
  EXPECT_EQ(manager_->ChunkStateBytes(), 0u);

  ASSERT_TRUE(Send("upload:f:/big0", 0, "not a whole chunk"));
  const size_t held = manager_->ChunkStateBytes();
  // 100,000 flags are 12,500 bytes, or 12,504 in whole 64-bit words. The upper bound of 12,564
  // leaves 60 bytes for what one request adds, too little for a second bitmap of this size.
  EXPECT_GE(held, static_cast<size_t>(kDeclared / 8));
  EXPECT_LE(held, static_cast<size_t>(kDeclared / 8 + 64)) << "a bit per chunk and one request's claim";
  const auto status = manager_->GetStatus("upload:f:/big0");
  EXPECT_EQ(status->Received.Count(), 1u);
  EXPECT_TRUE(status->Received[0]);
  EXPECT_EQ(manager_->GetStatus("upload:f:/big1")->Received.HeapBytes(), 0u);
}

// The loop sweeps on its own thread; the test waits for its effect (no
// timing is asserted) and then destroys the manager, which stops the loop.
TEST_F(ChunkedUploadTest, CleanupLoopSweepsAndStopsWithTheManager) {
  manager_ = MakeManager(1ms);
  auto s = Create("upload:f:/loop", 10, 0);
  clock_.Advance(48h);
  while (manager_->GetStatus("upload:f:/loop").has_value()) std::this_thread::yield();
  // Checked as soon as the state is gone, when the sweep may still be running: the directory's
  // path has to be free by then, not some time later.
  EXPECT_FALSE(Exists(s.TempDir));
  manager_.reset();

  // The default interval is ten minutes; destruction must not wait for it.
  auto idle = NewChunkedUploadManager(StoragePath());
  // No assertion follows: a destructor that sat out the interval would show as a test that hangs
  // for minutes.
  idle.reset();
}

}  // namespace
}  // namespace fernlow::sync
