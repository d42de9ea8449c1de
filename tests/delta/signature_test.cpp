#include "delta/signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/hex.h"
#include "delta/delta_sources.h"
#include "support/piece_source.h"

namespace fernlow::delta {
namespace {

using fernlow::testing::FailingSource;
using fernlow::testing::PieceSource;
using fernlow::testing::RandomBytes;

// RFC 1950 one byte at a time, reducing after every byte.
uint32_t PlainAdler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

TEST(Adler32, KnownValuesAndLongRuns) {
  EXPECT_EQ(Adler32(""), 1u);
  EXPECT_EQ(Adler32("a"), 0x00620062u);
  EXPECT_EQ(Adler32("abc"), 0x024d0127u);
  EXPECT_EQ(Adler32("Wikipedia"), 0x11E60398u);
  // Long runs of high bytes are where a deferred modulus would overflow.
  for (const std::string& data : {std::string(1 << 20, '\xff'), RandomBytes(100003, 1)}) {
    EXPECT_EQ(Adler32(data), PlainAdler32(data)) << data.size();
  }
}

TEST(EffectiveBlockSize, NonPositiveMeansTheDefault) {
  EXPECT_EQ(EffectiveBlockSize(0), 4096);
  EXPECT_EQ(EffectiveBlockSize(-1), 4096);
  EXPECT_EQ(EffectiveBlockSize(INT64_MIN), 4096);
  EXPECT_EQ(EffectiveBlockSize(1), 1);
  EXPECT_EQ(EffectiveBlockSize(kMaxBlockSize), kMaxBlockSize);
}

// Every block but the last is full, the last is never empty, and each
// carries its index and the checksums of exactly its bytes, whether the
// source hands the content over whole or in short pieces.
TEST(ComputeSignatures, BlockEdges) {
  const struct {
    size_t size;
    int64_t block;
    int64_t wantBlock;
    size_t wantCount;
    size_t wantLast;
  } cases[] = {
      {0, 16, 16, 0, 0},
      {0, 0, 4096, 0, 0},
      {1, 16, 16, 1, 1},
      {15, 16, 16, 1, 15},
      {16, 16, 16, 1, 16},
      {17, 16, 16, 2, 1},
      {32, 16, 16, 2, 16},
      {5, 1, 1, 5, 1},
      {10000, 4096, 4096, 3, 1808},
      {10000, -7, 4096, 3, 1808},
      {8192, 4096, 4096, 2, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.block));
    const std::string content = RandomBytes(c.size, c.size);
    for (size_t step : {size_t{1} << 30, size_t{3}}) {
      PieceSource source(content, step);
      auto got = ComputeSignatures(source, c.block);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->BlockSize, c.wantBlock);
      EXPECT_EQ(got->FileSize, static_cast<int64_t>(c.size));
      ASSERT_EQ(got->Signatures.size(), c.wantCount);
      for (size_t k = 0; k < c.wantCount; ++k) {
        const auto& s = got->Signatures[k];
        const size_t begin = k * static_cast<size_t>(c.wantBlock);
        const std::string_view bytes = std::string_view(content).substr(begin, static_cast<size_t>(c.wantBlock));
        EXPECT_EQ(s.Index, static_cast<int64_t>(k));
        EXPECT_EQ(s.Weak, PlainAdler32(bytes)) << k;
        EXPECT_EQ(s.Strong, Sha256Hex(bytes)) << k;
        if (k + 1 == c.wantCount) {
          EXPECT_EQ(bytes.size(), c.wantLast);
        }
      }
    }
  }
}

TEST(SignatureReader, HandsOutBlocksOneAtATime) {
  const std::string content = RandomBytes(40, 7);
  PieceSource source(content, 3);
  SignatureReader reader(source, 16);
  EXPECT_EQ(reader.BlockSize(), 16);
  std::vector<int64_t> sizesSeen;
  for (;;) {
    auto next = reader.Next();
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    sizesSeen.push_back(reader.FileSize());
  }
  EXPECT_EQ(sizesSeen, (std::vector<int64_t>{16, 32, 40}));
  auto after = reader.Next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value()) << "the end stays the end";
}

TEST(SignatureReader, ReadErrorMidStream) {
  // 20 bytes then a failure: the first block is complete, the second fails
  // part way and is not reported.
  FailingSource source(std::make_unique<PieceSource>(RandomBytes(20, 8), 6));
  SignatureReader reader(source, 16);
  auto first = reader.Next();
  ASSERT_TRUE(first && first->has_value());
  auto second = reader.Next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "disk on fire");
  EXPECT_EQ(reader.FileSize(), 16);

  FailingSource again(std::make_unique<PieceSource>(RandomBytes(20, 8), 6));
  auto all = ComputeSignatures(again, 16);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "disk on fire");
}

}  // namespace
}  // namespace fernlow::delta
