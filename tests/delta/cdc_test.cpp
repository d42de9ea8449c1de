#include "delta/cdc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "delta/cdc_reference.h"
#include "delta/delta_sources.h"
#include "support/piece_source.h"

namespace fernlow::delta {
namespace {

using fernlow::testing::FailingSource;
using fernlow::testing::PieceSource;
using fernlow::testing::RandomBytes;
using fernlow::testing::RandomPieceSource;
using fernlow::testing::ReferenceChunks;

constexpr int64_t kSmallDeclared = 10485760;  // the largest size cut with the small parameters
constexpr int64_t kLargeDeclared = 10485761;  // the smallest cut with the large ones

// One line a chunk, so a failed comparison shows where the lists part.
std::vector<std::string> Describe(const std::vector<CDCChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(std::to_string(c.Offset) + "+" + std::to_string(c.Length) + " " + c.Hash);
  return out;
}

CDCResult Cut(ByteSource& source, int64_t declared) {
  auto result = FastCDC(source, declared);
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : CDCResult{};
}

CDCResult Cut(const std::string& content, int64_t declared) {
  StringByteSource source(content);
  return Cut(source, declared);
}

TEST(GearTable, IsTheSplitMix64SequenceFromItsSeed) {
  const auto& table = GearTable();
  EXPECT_EQ(table, fernlow::testing::ReferenceGearTable());
  EXPECT_EQ(table[0], 0xa6df214ef3cbfdd3ULL);
  EXPECT_EQ(table[255], 0x47cf28eec057c08fULL);
  // An odd entry for byte 0 is what keeps a run of zero bytes from ever
  // clearing the low bits of the hash.
  EXPECT_EQ(table[0] & 1, 1u);
}

TEST(CdcParams, FollowTheDeclaredSize) {
  EXPECT_EQ(CdcMask(15), 0x7FFFu);
  EXPECT_EQ(CdcMask(19), 0x7FFFFu);
  EXPECT_EQ(CdcMask(21), 0x1FFFFFu);
  const struct {
    int64_t declared;
    int64_t avg, max;
    uint64_t maskS, maskL;
  } cases[] = {
      {1, 131072, 524288, 0x7FFFF, 0x7FFF},
      {kSmallDeclared, 131072, 524288, 0x7FFFF, 0x7FFF},
      {kLargeDeclared, 524288, 2097152, 0x1FFFFF, 0x1FFFF},
      {kMaxCDCFileSize, 524288, 2097152, 0x1FFFFF, 0x1FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const CDCParams p = CDCParamsFor(c.declared);
    EXPECT_EQ(p.MinChunk, 32768);
    EXPECT_EQ(p.AvgChunk, c.avg);
    EXPECT_EQ(p.MaxChunk, c.max);
    EXPECT_EQ(p.MaskS, c.maskS);
    EXPECT_EQ(p.MaskL, c.maskL);
  }
}

TEST(FastCDC, SmallAndUniformContents) {
  const struct {
    const char* name;
    std::string content;
    std::vector<int64_t> lengths;
  } cases[] = {
      {"empty", "", {}},
      {"one byte", "x", {1}},
      {"exactly the minimum", RandomBytes(32768, 1), {32768}},
      {"one past the minimum: the first possible cut is after the last byte", RandomBytes(32769, 2), {32769}},
      {"zeros never cut before the maximum", std::string(600000, '\0'), {524288, 75712}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CDCResult result = Cut(c.content, 600000);
    EXPECT_EQ(result.TotalSize, 600000);
    std::vector<int64_t> lengths;
    int64_t offset = 0;
    for (const auto& chunk : result.Chunks) {
      lengths.push_back(chunk.Length);
      EXPECT_EQ(chunk.Offset, offset);
      EXPECT_EQ(chunk.Hash, Sha256Hex(std::string_view(c.content).substr(chunk.Offset, chunk.Length)));
      offset += chunk.Length;
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

// Three bytes that, hashed from zero, clear the low 19 bits after the third
// and not before: placed right after a chunk's unhashed first 32768 bytes
// they cut it at 32771 bytes, but only if the hash restarted from zero.
TEST(FastCDC, EveryChunkHashesFromZero) {
  const auto& gear = GearTable();
  const uint64_t mask = CdcMask(19);
  std::string trigger;
  for (int a = 0; a < 256 && trigger.empty(); ++a) {
    for (int b = 0; b < 256 && trigger.empty(); ++b) {
      const uint64_t h1 = gear[a], h2 = (h1 << 1) + gear[b];
      if ((h1 & mask) == 0 || (h2 & mask) == 0) continue;
      for (int c = 0; c < 256; ++c) {
        if ((((h2 << 1) + gear[c]) & mask) == 0) {
          trigger = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
          break;
        }
      }
    }
  }
  ASSERT_EQ(trigger.size(), 3u);
  // A first chunk of zeros ends at the maximum with the hash far from zero.
  const std::string content = std::string(524288, '\0') + RandomBytes(32768, 3) + trigger + RandomBytes(1000, 4);
  std::vector<int64_t> lengths;
  for (const auto& chunk : Cut(content, kSmallDeclared).Chunks) lengths.push_back(chunk.Length);
  EXPECT_EQ(lengths, (std::vector<int64_t>{524288, 32771, 1000}));
}

TEST(FastCDC, RefusesDeclaredSizesOutOfRange) {
  const struct {
    int64_t declared;
    const char* message;
  } cases[] = {
      {0, "file size 0 is out of range (max 1073741824 bytes)"},
      {-1, "file size -1 is out of range (max 1073741824 bytes)"},
      {INT64_MIN, "file size -9223372036854775808 is out of range (max 1073741824 bytes)"},
      {kMaxCDCFileSize + 1, "file size 1073741825 is out of range (max 1073741824 bytes)"},
  };
  for (const auto& c : cases) {
    StringByteSource source("some content");
    auto result = FastCDC(source, c.declared);
    ASSERT_FALSE(result) << c.declared;
    EXPECT_TRUE(result.error().IsInvalid());
    EXPECT_EQ(result.error().message, c.message);
  }
  // The declared size picks the parameters only: it need not match the content.
  EXPECT_EQ(Cut("abc", kMaxCDCFileSize).TotalSize, kMaxCDCFileSize);
  EXPECT_EQ(Cut("abc", 1).Chunks.size(), 1u);
}

// The streaming cutter must put every cut exactly where the whole-buffer
// algorithm does, however the reads split the content: around the minimum,
// average and maximum sizes, across the internal read segments, with cuts
// forced at the maximum (zeros, a short repeating pattern) and with random
// contents, for both parameter sets.
TEST(FastCDC, StreamingCutsMatchTheWholeBufferAlgorithm) {
  std::string pattern;
  while (pattern.size() < 2621440) pattern += "abcdefghijklmnopqrstuvwxyz0123456789";
  const struct {
    const char* name;
    std::string content;
    int64_t declared;
  } cases[] = {
      {"below the minimum", RandomBytes(32767, 10), 500},
      {"one past the minimum", RandomBytes(32770, 11), 500},
      {"around the small average", RandomBytes(131073, 12), kSmallDeclared},
      {"one below the small maximum", RandomBytes(524287, 13), kSmallDeclared},
      {"one past the small maximum", RandomBytes(524289, 14), kSmallDeclared},
      {"1 MiB", RandomBytes(1048576, 15), kSmallDeclared},
      {"1 MiB and a byte", RandomBytes(1048577, 16), kSmallDeclared},
      {"many segments, small parameters", RandomBytes(5 * 1048576 + 3, 17), kSmallDeclared},
      {"zeros, small parameters", std::string(2621440 + 5, '\0'), kSmallDeclared},
      {"a repeating pattern", pattern, kSmallDeclared},
      {"one below the large maximum", RandomBytes(2097151, 18), kLargeDeclared},
      {"one past the large maximum", RandomBytes(2097153, 19), kLargeDeclared},
      {"many segments, large parameters", RandomBytes(9 * 1048576 + 1, 20), kLargeDeclared},
      {"zeros, large parameters", std::string(6 * 1048576, '\0'), kLargeDeclared},
      {"more bytes than declared", RandomBytes(3 * 1048576, 21), 100},
  };
  uint64_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Describe(ReferenceChunks(c.content, c.declared));
    {
      StringByteSource whole(c.content);
      EXPECT_EQ(Describe(Cut(whole, c.declared).Chunks), want) << "whole reads";
    }
    {
      RandomPieceSource pieces(c.content, 300000, ++seed);
      EXPECT_EQ(Describe(Cut(pieces, c.declared).Chunks), want) << "random piece sizes";
    }
    {
      PieceSource tiny(c.content, c.content.size() < 600000 ? 7 : 65537);
      EXPECT_EQ(Describe(Cut(tiny, c.declared).Chunks), want) << "short reads";
    }
  }
}

TEST(FastCDC, SameContentWithDifferentDeclaredSizesCutsDifferently) {
  const std::string content = RandomBytes(4 * 1048576, 30);
  const CDCResult small = Cut(content, kSmallDeclared);
  const CDCResult large = Cut(content, kLargeDeclared);
  EXPECT_EQ(small.TotalSize, kSmallDeclared);
  EXPECT_EQ(large.TotalSize, kLargeDeclared);
  EXPECT_NE(Describe(small.Chunks), Describe(large.Chunks));
  EXPECT_GT(small.Chunks.size(), large.Chunks.size()) << "a smaller average gives more chunks";
}

TEST(FastCDC, InsertingOneByteNearTheStartKeepsLaterChunks) {
  const std::string original = RandomBytes(6 * 1048576, 40);
  std::string edited = original;
  edited.insert(edited.begin() + 1000, 'x');
  const CDCResult before = Cut(original, kSmallDeclared);
  const CDCResult after = Cut(edited, kSmallDeclared);
  ASSERT_GT(before.Chunks.size(), 10u);

  std::set<std::string> afterHashes;
  for (const auto& chunk : after.Chunks) afterHashes.insert(chunk.Hash);
  size_t kept = 0;
  for (const auto& chunk : before.Chunks) kept += afterHashes.count(chunk.Hash);
  // Only the chunk holding the insertion changes; the cut after it lands on
  // the same bytes.
  EXPECT_GE(kept, before.Chunks.size() - 1);
  EXPECT_NE(before.Chunks[0].Hash, after.Chunks[0].Hash);
}

TEST(FastCDC, ReadErrorFailsTheWholeCall) {
  // Within the first read segment (nothing started yet) and after several
  // (the second thread is cutting and must be stopped).
  for (size_t size : {size_t{10}, size_t{3 * 1048576 + 5}}) {
    SCOPED_TRACE(size);
    FailingSource source(std::make_unique<RandomPieceSource>(RandomBytes(size, 50), 100000, 1));
    auto result = FastCDC(source, kSmallDeclared);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read file for CDC: disk on fire");
    EXPECT_TRUE(result.error().IsInternal()) << "the cause's kind is kept";
  }
}

}  // namespace
}  // namespace fernlow::delta
