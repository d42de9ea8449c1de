/*
 * Checks a bitmap of chunk flags: bits read back as set, a repeat counts once, a copy is
 * independent, and heap memory is taken at the first set, one bit per flag in whole 64-bit words.
 */
#include "sync/chunk_bitmap.h"

#include <gtest/gtest.h>

#include <set>

namespace fernlow::sync {
namespace {

TEST(ChunkBitmapTest, FlagsAreBitsTakenWhenTheFirstIsSet) {
  ChunkBitmap bits(130);
  EXPECT_EQ(bits.Size(), 130u);
  EXPECT_EQ(bits.Count(), 0u);
  EXPECT_FALSE(bits.All());
  EXPECT_FALSE(bits[129]);
  EXPECT_EQ(bits.HeapBytes(), 0u);

  const std::set<size_t> set = {0, 63, 64, 129};  // both ends of a word, and of the bitmap
  for (size_t i : set) bits.Set(i);
  bits.Set(64);  // again: counted once
  EXPECT_EQ(bits.Count(), set.size());
  // 130 flags need three words: two hold 128, and the last two flags take a third.
  EXPECT_EQ(bits.HeapBytes(), 3 * sizeof(uint64_t));
  for (size_t i = 0; i < bits.Size(); ++i) EXPECT_EQ(bits[i], set.contains(i)) << i;

  ChunkBitmap copy = bits;
  copy.Set(1);
  EXPECT_FALSE(bits[1]) << "a copy is independent";
  for (size_t i = 0; i < copy.Size(); ++i) copy.Set(i);
  EXPECT_TRUE(copy.All());
  EXPECT_FALSE(bits.All());
}

TEST(ChunkBitmapTest, TheLargestUploadTakesABitPerChunk) {
  ChunkBitmap bits(100'000);
  bits.Set(99'999);
  EXPECT_EQ(bits.HeapBytes(), 12'504u);  // 1,563 words
  EXPECT_TRUE(bits[99'999]);
  EXPECT_FALSE(bits[99'998]);
}

}  // namespace
}  // namespace fernlow::sync
