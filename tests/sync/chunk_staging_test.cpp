// The staging layout is visible from outside (operators find uploads in
// progress under <storage path>/chunks/), so its names are spelled out
// literally here; other tests ask ChunkStaging for them.
#include "sync/chunk_staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>

#include "base/hex.h"
#include "storage/storage_test_support.h"

namespace fernlow::sync {
namespace {

using fernlow::testing::BrokenSource;
using fernlow::testing::Exists;
using fernlow::testing::ListDir;
using fernlow::testing::ReadFile;
using fernlow::testing::TempDir;
using fernlow::testing::WriteFile;

TEST(ChunkStagingTest, LayoutNames) {
  struct Case {
    std::string storagePath;
    std::string root;
  };
  const Case cases[] = {
      {"/data/storage", "/data/storage/chunks"},
      {"/data/storage/", "/data/storage/chunks"},
      {"/data/storage//", "/data/storage/chunks"},
      {"./data/storage", "./data/storage/chunks"},
      {"storage", "storage/chunks"},
      {"/", "/chunks"},
      {"//", "/chunks"},
      {"", "chunks"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkStaging(c.storagePath).Root(), c.root) << '"' << c.storagePath << '"';

  const ChunkStaging staging("/data/storage");
  const std::string id = "upload:folder-1:/docs/../../etc/a.bin";
  EXPECT_EQ(staging.UploadDir(id), "/data/storage/chunks/" + Sha256Hex(id));
  EXPECT_EQ(ChunkStaging::ChunkName(0), "chunk_0");
  EXPECT_EQ(ChunkStaging::ChunkName(99999), "chunk_99999");
  EXPECT_EQ(ChunkStaging::ChunkPath("/s/chunks/ab", 7), "/s/chunks/ab/chunk_7");
  EXPECT_EQ(ChunkStaging::CombinedPath("/s/chunks/ab"), "/s/chunks/ab/combined");
}

// Reset empties the root of an earlier run's leftovers, touches nothing
// beside it, and creates it when missing.
TEST(ChunkStagingTest, ResetClearsTheRootOnly) {
  TempDir dir;
  const ChunkStaging staging(dir.File("storage"));
  staging.Reset();
  EXPECT_EQ(fernlow::testing::Mode(staging.Root()), 0755u & ~fernlow::testing::CurrentUmask());
  EXPECT_TRUE(ListDir(staging.Root()).empty());

  ASSERT_EQ(::mkdir(staging.UploadDir("upload:f:/a").c_str(), 0755), 0);
  WriteFile(ChunkStaging::ChunkPath(staging.UploadDir("upload:f:/a"), 0), "stale");
  WriteFile(staging.Root() + "/assembled-stale", "stale");
  WriteFile(dir.File("storage/blob"), "not staging");
  staging.Reset();
  EXPECT_TRUE(ListDir(staging.Root()).empty());
  EXPECT_EQ(ListDir(dir.File("storage")), (std::set<std::string>{"blob", "chunks"}));
}

// One upload's directory in a fresh staging root, open as `dir_`.
class StagedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    staging_.Reset();
    ASSERT_EQ(::mkdir(upload_.c_str(), 0755), 0);
    auto opened = ChunkStaging::OpenUploadDir(upload_);
    ASSERT_TRUE(opened) << opened.error().message;
    dir_ = std::move(*opened);
  }

  TempDir files_;
  const ChunkStaging staging_{files_.Path()};
  const std::string upload_ = staging_.UploadDir("upload:f:/x");
  Fd dir_{-1};
};

// A chunk gets its name only once it is complete: a stream that breaks off
// leaves neither the chunk nor its partial file.
TEST_F(StagedUploadTest, ChunksAppearWholeOrNotAtAll) {
  const std::string& upload = upload_;
  StringByteSource whole("0123456789");
  ASSERT_TRUE(ChunkStaging::WriteChunk(dir_.Get(), upload, 3, whole));
  EXPECT_EQ(ReadFile(ChunkStaging::ChunkPath(upload, 3)), "0123456789");

  BrokenSource broken(std::string(10000, 'x'), "connection reset");
  auto st = ChunkStaging::WriteChunk(dir_.Get(), upload, 4, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write chunk: connection reset");
  EXPECT_EQ(ListDir(upload), (std::set<std::string>{"chunk_3"}));

  // A file already on this file system becomes a chunk by a rename; a
  // refused one stays where it was.
  const std::string spilled = staging_.Root() + "/part";
  WriteFile(spilled, "abc");
  ASSERT_TRUE(ChunkStaging::AdoptChunk(dir_.Get(), upload, 5, spilled));
  EXPECT_FALSE(Exists(spilled));
  EXPECT_EQ(ReadFile(ChunkStaging::ChunkPath(upload, 5)), "abc");
  auto missing = ChunkStaging::AdoptChunk(dir_.Get(), upload, 6, spilled);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "write chunk: rename " + spilled + " " + ChunkStaging::ChunkPath(upload, 6) +
                                         ": no such file or directory");

  auto absent = ChunkStaging::OpenUploadDir(staging_.UploadDir("upload:f:/none"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().IsNotFound());
}

// Only chunks of exactly the chunk size (or the last one) have a known place
// in "combined"; what was placed reads back as the content, and its hash
// is taken from there.
TEST_F(StagedUploadTest, PlacesChunksOfTheChunkSizeAndConcatenatesAnyChunks) {
  const std::string& upload = upload_;
  const ChunkStaging& staging = staging_;
  WriteFile(ChunkStaging::ChunkPath(upload, 0), "aaaa");
  WriteFile(ChunkStaging::ChunkPath(upload, 1), "bbbb");
  WriteFile(ChunkStaging::ChunkPath(upload, 2), "cc");
  WriteFile(ChunkStaging::ChunkPath(upload, 3), "ddd");

  struct Case {
    int64_t index;
    bool last;
    std::optional<int64_t> placed;
  };
  const Case cases[] = {
      {0, false, 4},
      {1, false, 4},
      {2, true, 2},              // the last chunk may be shorter
      {3, false, std::nullopt},  // a short chunk that is not the last
      {9, false, std::nullopt},  // no such chunk
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkStaging::PlaceChunk(dir_.Get(), c.index, 4, c.last), c.placed) << c.index;
  EXPECT_EQ(ReadFile(ChunkStaging::CombinedPath(upload)), "aaaabbbbcc");

  Sha256 digest;
  ASSERT_TRUE(ChunkStaging::HashCombined(dir_.Get(), 0, 10, digest));
  const std::string hash = digest.FinishHex();
  EXPECT_EQ(hash, Sha256Hex("aaaabbbbcc"));
  auto combined = staging.OpenCombined(dir_.Get(), upload, hash, 10);
  ASSERT_TRUE(combined) << combined.error().message;
  EXPECT_EQ(ReadFile((*combined)->Staged().path), "aaaabbbbcc");
  EXPECT_FALSE(staging.OpenCombined(dir_.Get(), upload, hash, 11)) << "a size the fold did not see";

  auto concatenated = staging.ConcatenateChunks(dir_.Get(), upload, 4);
  ASSERT_TRUE(concatenated) << concatenated.error().message;
  EXPECT_EQ((*concatenated)->Hash(), Sha256Hex("aaaabbbbccddd"));
  EXPECT_EQ((*concatenated)->Size(), 13);
  const std::string privateName = (*concatenated)->Staged().path;
  EXPECT_EQ(privateName.rfind(staging.Root() + "/assembled-", 0), 0u) << privateName;
  concatenated->reset();
  EXPECT_FALSE(Exists(privateName)) << "the private file goes with its reader";

  auto gap = staging.ConcatenateChunks(dir_.Get(), upload, 5);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message,
            "open chunk 4: open " + ChunkStaging::ChunkPath(upload, 4) + ": no such file or directory");
}

// Moving aside frees the upload's path at once; removal may come later.
TEST_F(StagedUploadTest, MoveAsideFreesThePath) {
  const std::string& upload = upload_;
  const ChunkStaging& staging = staging_;
  WriteFile(ChunkStaging::ChunkPath(upload, 0), "x");

  const std::string aside = staging.MoveAside(upload);
  EXPECT_EQ(aside.rfind(staging.Root() + "/discard-", 0), 0u) << aside;
  EXPECT_FALSE(Exists(upload));
  EXPECT_EQ(ReadFile(ChunkStaging::ChunkPath(aside, 0)), "x");
  EXPECT_EQ(staging.MoveAside(upload), "") << "nothing left to move";
  ChunkStaging::RemoveTree(aside);
  EXPECT_TRUE(ListDir(staging.Root()).empty());
}

}  // namespace
}  // namespace fernlow::sync
