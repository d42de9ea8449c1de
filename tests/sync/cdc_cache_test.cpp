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

}  // namespace
}  // namespace fernlow::sync
