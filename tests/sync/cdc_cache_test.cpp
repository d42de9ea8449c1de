// The chunk-list cache: least recently used entries go first, a read counts
// as a use, and replacing an entry never evicts another.
#include "sync/cdc_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::sync {
namespace {

CDCCache::Entry List(int64_t totalSize) {
  return std::make_shared<const delta::CDCResult>(delta::CDCResult{.TotalSize = totalSize});
}

TEST(CDCCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  CDCCache cache(3);
  cache.Set("a", List(1));
  cache.Set("b", List(2));
  cache.Set("c", List(3));
  ASSERT_NE(cache.Get("a"), nullptr);  // a is now the most recent; b the oldest
  cache.Set("d", List(4));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get("b"), nullptr);
  for (const char* kept : {"a", "c", "d"}) EXPECT_NE(cache.Get(kept), nullptr) << kept;
}

TEST(CDCCacheTest, ReplacingAnEntryEvictsNothing) {
  CDCCache cache(2);
  cache.Set("a", List(1));
  cache.Set("b", List(2));
  cache.Set("a", List(10));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("a")->TotalSize, 10);
  EXPECT_EQ(cache.Get("b")->TotalSize, 2);
}

TEST(CDCCacheTest, TheThousandAndFirstHashEvictsOne) {
  CDCCache cache(1000);
  for (int i = 0; i < 1000; ++i) cache.Set("h" + std::to_string(i), List(i));
  ASSERT_NE(cache.Get("h0"), nullptr);  // refreshed: h1 is the oldest now
  cache.Set("new", List(-1));
  EXPECT_EQ(cache.Size(), 1000u);
  EXPECT_NE(cache.Get("h0"), nullptr);
  EXPECT_EQ(cache.Get("h1"), nullptr);
  EXPECT_NE(cache.Get("new"), nullptr);
}

CDCCache::Entry ListOfChunks(size_t chunks) {
  delta::CDCResult r;
  for (size_t i = 0; i < chunks; ++i) r.Chunks.push_back({0, 1, std::string(64, 'a')});
  return std::make_shared<const delta::CDCResult>(std::move(r));
}

// Large files have long lists: the byte budget, not the count, bounds them.
TEST(CDCCacheTest, TheByteBudgetEvictsTheOldestAndRefusesAListLargerThanItAll) {
  const size_t one = CDCCache::CostOf(*ListOfChunks(100));
  CDCCache cache(1000, 3 * one);
  for (const char* h : {"a", "b", "c"}) cache.Set(h, ListOfChunks(100));
  ASSERT_NE(cache.Get("a"), nullptr);  // b is the oldest now
  cache.Set("d", ListOfChunks(100));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_LE(cache.Bytes(), 3 * one);
  cache.Set("huge", ListOfChunks(400));
  EXPECT_EQ(cache.Get("huge"), nullptr);
  EXPECT_EQ(cache.Size(), 3u);
  // Replacing an entry gives its old cost back.
  cache.Set("a", ListOfChunks(1));
  EXPECT_EQ(cache.Bytes(), 2 * one + CDCCache::CostOf(*ListOfChunks(1)));
}

}  // namespace
}  // namespace fernlow::sync
