#include "storage/local_disk_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "storage/storage_test_support.h"

namespace fernlow::storage {
namespace {

using fernlow::testing::BrokenSource;
using fernlow::testing::Exists;
using fernlow::testing::ListDir;
using fernlow::testing::ListFilesRecursive;
using fernlow::testing::Mode;
using fernlow::testing::RandomBytes;
using fernlow::testing::ReadAll;
using fernlow::testing::ReadFile;
using fernlow::testing::TempDir;
using fernlow::testing::WriteFile;

// The SHA-256 of no bytes, spelled out so that one expectation does not depend on Sha256Hex, which
// the others use.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class LocalDiskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither `data` nor `storage` exists yet, so opening the store has to create the parent as
    // well; the Permissions test relies on this.
    base_ = dir_.File("data/storage");
    auto made = NewLocalDiskStore(base_);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    store_ = std::move(*made);
  }

  // A function that returns a value cannot use ASSERT, so a failed put is recorded and a default
  // PutResult returned; the calling test runs on with that.
  PutResult Put(std::string data) {
    StringByteSource src(std::move(data));
    auto r = store_->Put(src);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(PutResult{});
  }
  // The two-character directory repeats the start of the hash and the file name still holds all of
  // it: a hash e3b0c4... lies at <base>/e3/e3b0c4...
  std::string BlobPath(const std::string& hash) const { return base_ + "/" + hash.substr(0, 2) + "/" + hash; }
  // Failures come back as text in angle brackets, so a comparison with the expected content fails
  // and shows the reason in its output.
  std::string Get(const std::string& hash) {
    auto src = store_->Get(hash);
    if (!src) return "<" + src.error().message + ">";
    auto bytes = ReadAll(**src);
    return bytes.value_or("<read failed>");
  }

  TempDir dir_;
  std::string base_;
  std::unique_ptr<LocalDiskStore> store_;
};

TEST_F(LocalDiskStoreTest, StoresUnderTheContentHashAndReadsBack) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The largest case is 3 * 1,048,576 + 17 = 3,145,745 bytes. That is an odd number, so the
  // content never ends exactly on the edge of a buffer whose size is a power of two.
  const Case cases[] = {
      {"empty", ""},
      {"short", "hello, fernlow"},
      {"larger than one copy buffer", RandomBytes(3 * 1024 * 1024 + 17, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutResult r = Put(c.data);
    EXPECT_EQ(r.hash, Sha256Hex(c.data));
    EXPECT_EQ(r.size, static_cast<int64_t>(c.data.size()));
    // Read past the store, straight from the file: this fixes the path and shows that the bytes
    // are kept unchanged, which a round trip through Get alone would not.
    EXPECT_EQ(ReadFile(BlobPath(r.hash)), c.data);
    EXPECT_EQ(Get(r.hash), c.data);
    auto src = store_->Get(r.hash);
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ((*src)->Length(), c.data.size());
    auto present = store_->Exists(r.hash);
    ASSERT_TRUE(present.has_value());
    EXPECT_TRUE(*present);
  }
  // The empty content is in the store already from the first case, so this put also checks that a
  // repeated one still returns the hash.
  EXPECT_EQ(Put("").hash, kEmptyHash);
}

TEST_F(LocalDiskStoreTest, SameContentTwiceLeavesOneBlobAndNoTemporaryFile) {
  const std::string data = RandomBytes(100000, 3);
  PutResult first = Put(data);
  PutResult second = Put(data);
  EXPECT_EQ(first.hash, second.hash);
  EXPECT_EQ(first.size, second.size);
  // The whole tree is compared, not just the blob's path, so a temporary file left by the second
  // put would appear as an extra entry.
  EXPECT_EQ(ListFilesRecursive(base_), (std::set<std::string>{first.hash.substr(0, 2) + "/" + first.hash}));
}

TEST_F(LocalDiskStoreTest, ConcurrentPutsOfOneContentAllSucceed) {
  const std::string data = RandomBytes(1 << 20, 11);
  constexpr int kThreads = 6;
  // Holds all threads until the last one arrives, so that their puts overlap. The count must equal
  // the number of threads, or the waiting ones would never be let go.
  std::latch start(kThreads);
  std::vector<PutResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      StringByteSource src(data);
      // The source is built before the wait, so its cost does not spread out the starts.
      start.arrive_and_wait();
      auto r = store_->Put(src);
      // Each thread writes only its own element of a vector that is already at full size, so no
      // lock is needed. A failed put leaves the default result, whose hash does not match below.
      if (r) results[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.hash, Sha256Hex(data));
  EXPECT_EQ(ListFilesRecursive(base_).size(), 1u);
  EXPECT_EQ(Get(Sha256Hex(data)), data);
}

TEST_F(LocalDiskStoreTest, StreamFailingHalfWayLeavesNothing) {
  // An earlier blob is stored first, so that a clean-up after the failure which removed too much
  // would show as well.
  PutResult kept = Put("kept");
  BrokenSource src(RandomBytes(1 << 20, 5), "unexpected EOF");
  auto r = store_->Put(src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "write file: unexpected EOF");
  // Only the earlier blob: no temporary file, no partial blob.
  EXPECT_EQ(ListFilesRecursive(base_), (std::set<std::string>{kept.hash.substr(0, 2) + "/" + kept.hash}));
  EXPECT_EQ(Get(kept.hash), "kept");
}

TEST_F(LocalDiskStoreTest, AbsentBlob) {
  const std::string hash = Sha256Hex("never stored");
  auto present = store_->Exists(hash);
  ASSERT_TRUE(present.has_value()) << present.error().message;
  EXPECT_FALSE(*present);

  auto got = store_->Get(hash);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotFound());
  EXPECT_EQ(got.error().message, "open file " + hash + ": open " + BlobPath(hash) + ": no such file or directory");

  auto removed = store_->Delete(hash);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().IsNotFound());
  EXPECT_EQ(removed.error().message, "remove " + BlobPath(hash) + ": no such file or directory");
}

TEST_F(LocalDiskStoreTest, DeleteRemovesTheBlobAndKeepsItsDirectory) {
  PutResult r = Put("to be removed");
  ASSERT_TRUE(store_->Delete(r.hash).has_value());
  EXPECT_FALSE(Exists(BlobPath(r.hash)));
  EXPECT_TRUE(Exists(base_ + "/" + r.hash.substr(0, 2)));
  // The fallback is true so that a check which fails counts against the test instead of passing
  // for "absent".
  EXPECT_FALSE(store_->Exists(r.hash).value_or(true));
}

// Texts that are not content hashes must never become paths. Each of the
// dangerous ones would, joined naively, reach a file that the test places
// outside the store; that file must survive and never be reported.
TEST_F(LocalDiskStoreTest, InvalidHashesNeverTouchTheDisk) {
  PutResult stored = Put("some content");
  // <base>/<h[0:2]>/<h> with h = "../" + 61 characters resolves to
  // <dir>/<61 characters>, outside the store.
  const std::string tail61 = stored.hash.substr(0, 61);
  const std::string victim = dir_.File(tail61);
  WriteFile(victim, "not a blob");
  std::string upper = stored.hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string cases[] = {
      stored.hash.substr(0, 63),                                 // 63 characters
      upper,                                                     // upper-case letters
      "../" + tail61,                                            // 64 characters with ".."
      stored.hash.substr(0, 30) + "/" + stored.hash.substr(31),  // 64 with "/"
      "",
      stored.hash + "0",  // 65 characters
  };
  for (const auto& hash : cases) {
    SCOPED_TRACE(hash);
    auto present = store_->Exists(hash);
    ASSERT_TRUE(present.has_value());
    EXPECT_FALSE(*present);
    auto got = store_->Get(hash);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().IsNotFound());
    EXPECT_EQ(got.error().message.rfind("open file ", 0), 0u);
    auto removed = store_->Delete(hash);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().IsNotFound());
  }
  EXPECT_EQ(ReadFile(victim), "not a blob");
  EXPECT_EQ(Get(stored.hash), "some content");
}

TEST_F(LocalDiskStoreTest, Permissions) {
  // Directories follow the umask, for example 0755 with a umask of 027 gives 0750. A blob is
  // expected at exactly 0600, with no umask applied to the expectation.
  const unsigned umask = fernlow::testing::CurrentUmask();
  PutResult r = Put("permissions");
  EXPECT_EQ(Mode(BlobPath(r.hash)), 0600u);
  EXPECT_EQ(Mode(base_ + "/" + r.hash.substr(0, 2)), 0755u & ~umask);
  EXPECT_EQ(Mode(base_), 0755u & ~umask);
  EXPECT_EQ(Mode(dir_.File("data")), 0755u & ~umask);  // missing parents too
}

TEST(NewLocalDiskStore, ExistingDirectoryIsFineAndAFileInTheWayIsNot) {
  TempDir dir;
  // The directory is there already, and the trailing slash must be gone from BasePath, since blob
  // paths are built by adding "/" to the base.
  auto again = NewLocalDiskStore(dir.Path() + "/");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)->BasePath(), dir.Path());

  WriteFile(dir.File("plain"), "x");
  auto blocked = NewLocalDiskStore(dir.File("plain/storage"));
  ASSERT_FALSE(blocked.has_value());
  // The file in the way is named, not the directory below it.
  EXPECT_EQ(blocked.error().message, "create storage directory: mkdir " + dir.File("plain") + ": not a directory");
}

// A process that dies during a Put leaves its temporary file; opening the
// store again removes such files and nothing else.
TEST_F(LocalDiskStoreTest, OpeningRemovesTemporaryFilesOfAnEarlierRun) {
  const PutResult blob = Put("kept");
  // Both files with the "upload-" prefix must go, even the one with nothing after the hyphen;
  // "uploaded.txt" lacks the hyphen and stays.
  WriteFile(base_ + "/upload-Ab12Cd", "half a blob");
  WriteFile(base_ + "/upload-", "");
  WriteFile(base_ + "/uploaded.txt", "not ours to judge");
  // The prefix alone is not enough: a directory that carries it is kept.
  ASSERT_EQ(::mkdir((base_ + "/upload-dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/chunks").c_str(), 0755), 0);
  // The sweep must stay at the top level, so a matching name one directory down survives.
  WriteFile(base_ + "/chunks/upload-staged", "the chunk manager's");

  auto reopened = NewLocalDiskStore(base_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(ListDir(base_), (std::set<std::string>{blob.hash.substr(0, 2), "chunks", "upload-dir", "uploaded.txt"}));
  EXPECT_TRUE(Exists(base_ + "/chunks/upload-staged"));
  EXPECT_EQ(Get(blob.hash), "kept");
}

TEST_F(LocalDiskStoreTest, PutStagedLinksTheFileWithoutCopying) {
  const std::string data = RandomBytes(200000, 9);
  const std::string staged = dir_.File("staged");
  WriteFile(staged, data);
  ::chmod(staged.c_str(), 0644);

  auto r = store_->PutStaged({staged, Sha256Hex(data), static_cast<int64_t>(data.size())});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->hash, Sha256Hex(data));
  EXPECT_EQ(r->size, static_cast<int64_t>(data.size()));
  struct stat blob{}, source{};
  ASSERT_EQ(::stat(BlobPath(r->hash).c_str(), &blob), 0);
  ASSERT_EQ(::stat(staged.c_str(), &source), 0);
  EXPECT_EQ(blob.st_ino, source.st_ino) << "the blob should be the staged file itself";
  EXPECT_EQ(blob.st_mode & 07777, 0600u);
  EXPECT_EQ(Get(r->hash), data);

  // Present already: nothing changes, same answer.
  auto again = store_->PutStaged({staged, Sha256Hex(data), static_cast<int64_t>(data.size())});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->hash, r->hash);
  EXPECT_EQ(ListFilesRecursive(base_).size(), 1u);
}

// A description that does not match the file, or a file on another file
// system, is stored the ordinary way: under the hash of what it holds.
TEST_F(LocalDiskStoreTest, PutStagedFallsBackToCopying) {
  const std::string data = "staged bytes";
  const std::string realHash = Sha256Hex(data);
  // A hard link cannot cross file systems, and /dev/shm is usually one of its own. The third case
  // reaches the fallback only while dir_ lies elsewhere.
  TempDir shm("/dev/shm");
  struct Case {
    const char* name;
    std::string path;
    std::string claimedHash;
    int64_t claimedSize;
  };
  // Each case spoils one thing. The data is 12 bytes long, so the first and third claim the true
  // size, while the second claims the 5 bytes of "other" with the hash to match.
  const Case cases[] = {
      {"claimed hash is not a hash", dir_.File("a"), "../../etc/passwd", 12},
      {"size does not match", dir_.File("b"), Sha256Hex("other"), 5},
      {"another file system", shm.File("c"), realHash, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.path, data);
    auto r = store_->PutStaged({c.path, c.claimedHash, c.claimedSize});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->hash, realHash);
    EXPECT_EQ(r->size, 12);
    EXPECT_EQ(Get(realHash), data);
    EXPECT_EQ(Mode(BlobPath(realHash)), 0600u);
    EXPECT_TRUE(Exists(c.path)) << "the staged file belongs to the caller";
    // Removed so that the next case starts without the blob; otherwise it could be answered from
    // the one already stored.
    ASSERT_TRUE(store_->Delete(realHash).has_value());
  }
}

// Sets a file's modification time, as an earlier process's write would
// have left it.
void SetModified(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{since / 1'000'000'000, since % 1'000'000'000},
                             {since / 1'000'000'000, since % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every blob once, and nothing that is not a blob: Put's temporary files,
// the chunk staging and the S3 spool beside the fan-out directories, and in
// them names that are no hash of theirs, or entries that are no file.
TEST_F(LocalDiskStoreTest, ListingReportsEachBlobAndNothingElse) {
  const auto before = std::chrono::system_clock::now();
  const std::string one = Put("one").hash, two = Put("two").hash;
  const std::string other = Sha256Hex("never stored");
  std::string upper = one;  // the same name with one letter in upper case
  *std::find_if(upper.begin() + 2, upper.end(), [](char c) { return c >= 'a'; }) -= 'a' - 'A';
  const std::vector<std::string> files = {
      "upload-Xq3v9a",                               // a Put in progress
      "chunks/" + other,                             // the staging area
      "chunks/" + other.substr(0, 2) + "/" + other,  // staging that looks like a fan-out
      "s3-spool/put-abc123",
      one.substr(0, 2) + "/" + other,               // a hash under another's directory
      one.substr(0, 2) + "/" + one.substr(0, 63),   // too short
      one.substr(0, 2) + "/" + one + ".partial",    // a longer name
      one.substr(0, 2) + "/" + upper,               // an upper-case digit
      "AB/" + std::string("ab") + other.substr(2),  // an upper-case directory
      other.substr(0, 2) + "x/" + other,            // a three-character directory
  };
  for (const auto& name : files) {
    std::filesystem::create_directories(std::filesystem::path(base_ + "/" + name).parent_path());
    WriteFile(base_ + "/" + name, "not a blob");
  }
  const std::string dirBlob = Sha256Hex("a directory");
  std::filesystem::create_directories(base_ + "/" + dirBlob.substr(0, 2) + "/" + dirBlob);
  const std::string linkBlob = Sha256Hex("a link");
  std::filesystem::create_directories(base_ + "/" + linkBlob.substr(0, 2));
  std::filesystem::create_symlink(BlobPath(one), base_ + "/" + linkBlob.substr(0, 2) + "/" + linkBlob);

  std::multiset<std::string> listed;
  auto st = store_->ListBlobs([&](const StoredBlob& blob) {
    listed.insert(blob.hash);
    EXPECT_GE(blob.modified, before) << "a blob's time is never before its write";
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(listed, (std::multiset<std::string>{one, two}));
}

// A time from the file: never earlier than the write, even from a file
// system that keeps whole seconds, and near enough to tell old blobs.
TEST_F(LocalDiskStoreTest, ListingTimesAreTheWriteAtTheLatest) {
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
  const struct {
    const char* name;
    std::chrono::system_clock::time_point written;
  } cases[] = {
      {"with a fraction", whole + std::chrono::milliseconds(250)},
      {"a whole second, perhaps cut down", whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = Put(c.name).hash;
    SetModified(BlobPath(hash), c.written);
    std::optional<std::chrono::system_clock::time_point> modified;
    ASSERT_TRUE(store_->ListBlobs([&](const StoredBlob& blob) {
      if (blob.hash == hash) modified = blob.modified;
      return true;
    }));
    ASSERT_TRUE(modified);
    EXPECT_GE(*modified, c.written);
    EXPECT_LT(*modified, c.written + std::chrono::seconds(2));
    ASSERT_TRUE(store_->Delete(hash));
  }
}

// The visitor ends the listing with false, and may delete what it is
// handed without upsetting the rest of the walk.
TEST_F(LocalDiskStoreTest, ListingStopsWhenAskedAndBearsDeletions) {
  std::set<std::string> stored;
  for (int i = 0; i < 40; ++i) stored.insert(Put("content " + std::to_string(i)).hash);
  int visits = 0;
  ASSERT_TRUE(store_->ListBlobs([&](const StoredBlob&) { return ++visits < 3; }));
  EXPECT_EQ(visits, 3);

  std::set<std::string> deleted;
  ASSERT_TRUE(store_->ListBlobs([&](const StoredBlob& blob) {
    EXPECT_TRUE(store_->Delete(blob.hash)) << blob.hash;
    EXPECT_TRUE(deleted.insert(blob.hash).second) << "listed twice: " << blob.hash;
    return true;
  }));
  EXPECT_EQ(deleted, stored);
}

// A store that only streams, to check the general form every backend gets.
class StreamingOnlyStore : public StorageBackend {
 public:
  explicit StreamingOnlyStore(StorageBackend& inner) : inner_(inner) {}
  Status Delete(std::string_view hash) override { return inner_.Delete(hash); }
  Result<bool> Exists(std::string_view hash) override { return inner_.Exists(hash); }
  Status ListBlobs(const BlobVisitor& visit) override { return inner_.ListBlobs(visit); }
  Result<std::unique_ptr<ByteSource>> Get(std::string_view hash) override { return inner_.Get(hash); }
  Result<PutResult> Put(ByteSource& stream) override { return inner_.Put(stream); }

 private:
  StorageBackend& inner_;
};

TEST_F(LocalDiskStoreTest, PutStagedOfAnyBackendStreamsTheFile) {
  StreamingOnlyStore streaming(*store_);
  const std::string data = RandomBytes(70000, 4);
  WriteFile(dir_.File("staged"), data);
  // Both the claimed hash and the claimed size of 1 are wrong, yet the blob must land under the
  // hash of the 70,000 bytes read.
  auto r = streaming.PutStaged({dir_.File("staged"), "ignored by this form", 1});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->hash, Sha256Hex(data));
  EXPECT_EQ(Get(r->hash), data);

  // The description is that of an empty file and agrees with itself, so only the missing file can
  // cause the failure.
  auto missing = streaming.PutStaged({dir_.File("absent"), Sha256Hex(""), 0});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

// The general forms of Size and GetRange read the blob from its start.
TEST_F(LocalDiskStoreTest, SizeAndRangesOfAnyBackendReadTheStream) {
  StreamingOnlyStore streaming(*store_);
  const std::string data = RandomBytes((1 << 20) + 70000, 6);  // past one copy buffer
  StringByteSource src(data);
  auto put = store_->Put(src);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(streaming.Size(put->hash).value_or(0), data.size());
  const struct {
    uint64_t offset, length;
  } cases[] = {{0, 1}, {data.size() - 1, 1}, {(1 << 20) + 5, 100}, {0, data.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto part = streaming.GetRange(put->hash, c.offset, c.length);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    EXPECT_EQ((*part)->Length(), c.length);
    EXPECT_TRUE(fernlow::testing::ReadAll(**part).value_or("") == data.substr(c.offset, c.length));
  }
  // A blob that ends before the range does fails the read.
  auto past = streaming.GetRange(put->hash, data.size() - 1, 2);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(fernlow::testing::ReadAll(**past).has_value());
  auto absent = streaming.Size(Sha256Hex("absent"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().IsNotFound());
}

}  // namespace
}  // namespace fernlow::storage
