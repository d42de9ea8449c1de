#include "base/byte_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fernlow {
namespace {

std::string take(const std::optional<Result<size_t>>& got, const char* buffer) {
  if (!got) return "<not ready>";
  if (!*got) return "<" + got->error().message + ">";
  return std::string(buffer, **got);
}

// Reads that skip the wait and ordinary reads share one position, so a
// reply can mix them freely; the end is always told by read().
TEST(ByteSource, ReadyReadsAndOrdinaryReadsShareThePosition) {
  fernlow::testing::TempDir dir;
  const std::string path = dir.file("content");
  std::ofstream(path) << "hello world";  // just written: in the page cache

  auto file = FileByteSource::open(path);
  ASSERT_TRUE(file) << file.error().message;
  char buffer[16];
  EXPECT_EQ(take((*file)->readIfReady(buffer, 5), buffer), "hello");
  auto n = (*file)->read(buffer, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), " wo");
  EXPECT_EQ(take((*file)->readIfReady(buffer, sizeof buffer), buffer), "rld");
  EXPECT_FALSE((*file)->readIfReady(buffer, sizeof buffer).has_value()) << "the end is left to read()";
  EXPECT_EQ((*file)->read(buffer, sizeof buffer).value_or(99), 0u);

  StringByteSource memory("abc");
  EXPECT_EQ(take(memory.readIfReady(buffer, 2), buffer), "ab");
  EXPECT_EQ(take(memory.readIfReady(buffer, 2), buffer), "c");
  EXPECT_EQ(take(memory.readIfReady(buffer, 2), buffer), "");
}

}  // namespace
}  // namespace fernlow
