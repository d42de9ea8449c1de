// The sweep of orphaned blobs over a real local store, the rows that refer
// to blobs a set of hashes (see blob_refs_fixture.h); a blob is made old by
// setting its file's time back, as a process that died an hour ago would
// have left it.
#include "storage/orphan_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/blob_refs_fixture.h"
#include "support/log_lines.h"

namespace fernlow::storage {
namespace {

using Clock = std::chrono::system_clock;
using fernlow::testing::LogLinesOf;

class OrphanSweepTest : public testing::BlobRefsFixture {
 protected:
  // A blob last written an hour ago.
  std::string PutOld(const std::string& content) {
    const std::string hash = Put(content);
    const std::string path = store_->BasePath() + "/" + hash.substr(0, 2) + "/" + hash;
    const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return hash;
  }
};

// Only what is old and referenced by nothing goes; what a row refers to,
// and what was written after the sweep was made, stay.
TEST_F(OrphanSweepTest, RemovesOnlyOldBlobsNothingRefersTo) {
  const struct {
    const char* name;
    bool old;
    bool referenced;
    bool kept;
  } cases[] = {
      {"old, referenced by nothing", true, false, false},
      {"old, referenced", true, true, true},
      {"written after start-up, referenced by nothing", false, false, true},
      {"written after start-up, referenced", false, true, true},
  };
  std::vector<std::string> hashes(std::size(cases));
  auto store = [&](bool old) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].old != old) continue;
      hashes[i] = old ? PutOld(cases[i].name) : Put(cases[i].name);
      if (cases[i].referenced) AddRow(hashes[i]);
    }
  };
  store(true);
  OrphanSweep sweep(*store_, *refs_);
  store(false);

  SweepCounts counts;
  auto lines = LogLinesOf([&] { counts = sweep.Run(); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Stored(hashes[i]), cases[i].kept);
  }
  EXPECT_EQ(counts.checked, 4);
  EXPECT_EQ(counts.removed, 1);
  EXPECT_TRUE(counts.complete);
  EXPECT_EQ(lines, (std::vector<std::string>{"[storage-gc] orphan sweep: checked 4 blobs, removed 1"}));
}

// What ends a sweep early: the blob at hand is finished, no other is
// touched, and the end is logged as such.
TEST_F(OrphanSweepTest, EndsEarlyOnAFailedLookUpOrAClockSetBack) {
  const struct {
    const char* name;
    std::optional<std::string> checkFailure;
    std::chrono::hours clockGoesBack;
    std::string line;  // the first of the lines logged
  } cases[] = {
      {"a failed look-up", "database is locked", std::chrono::hours(0),
       "[storage-gc] orphan sweep: cannot look up the references of blob "},
      {"the clock set back", std::nullopt, std::chrono::hours(2),
       "[storage-gc] orphan sweep: the clock was set back since start-up; blobs cannot be told apart by age"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> orphans = {PutOld(std::string(c.name) + " 1"), PutOld(std::string(c.name) + " 2")};
    checkFailure_ = c.checkFailure;
    std::atomic<bool> setBack = false;
    OrphanSweep sweep(*store_, *refs_, {.wallClock = [&] {
      return Clock::now() - (setBack ? c.clockGoesBack : std::chrono::hours(0));
    }});
    setBack = true;
    SweepCounts counts;
    auto lines = LogLinesOf([&] { counts = sweep.Run(); });
    EXPECT_FALSE(counts.complete);
    EXPECT_EQ(counts.checked, 1);
    EXPECT_EQ(counts.removed, 0);
    for (const auto& hash : orphans) EXPECT_TRUE(Stored(hash));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(lines[1], "[storage-gc] orphan sweep: checked 1 blobs, removed 0 (stopped before the end)");
    checkFailure_.reset();
    for (const auto& hash : orphans) ASSERT_TRUE(store_->Delete(hash));
  }
}

// A stop while the sweep runs on its thread lets it finish the blob at hand,
// and one during a pause ends the pause at once (an hour long here).
TEST_F(OrphanSweepTest, StopFinishesTheBlobAtHandAndEndsAPause) {
  const struct {
    const char* name;
    int batchSize;  // 1: the sweep pauses after the first blob
  } cases[] = {
      {"stopped during a look-up", 100},
      {"stopped during a pause", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> orphans;
    for (int i = 0; i < 3; ++i) orphans.insert(PutOld(std::string(c.name) + std::to_string(i)));
    OrphanSweep sweep(*store_, *refs_, {.batchSize = c.batchSize, .pause = std::chrono::hours(1)});
    std::latch lookingUp(1), stopAsked(1);
    std::atomic<int> lookUps = 0;
    onCheck_ = [&] {
      if (lookUps++ > 0) return;  // the first look-up holds the sweep until the stop is asked for
      lookingUp.count_down();
      if (c.batchSize > 1) stopAsked.wait();
    };
    sweep.Start();
    lookingUp.wait();
    sweep.RequestStop();
    stopAsked.count_down();
    sweep.Stop();
    onCheck_ = nullptr;
    int left = 0;
    for (const auto& hash : orphans) left += Stored(hash) ? 1 : 0;
    EXPECT_EQ(left, 2) << "exactly the blob at hand is removed";
    for (const auto& hash : orphans) (void)store_->Delete(hash);
  }
}

}  // namespace
}  // namespace fernlow::storage
