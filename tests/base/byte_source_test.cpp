#include "base/byte_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fernlow {
namespace {

std::string Take(const std::optional<Result<size_t>>& got, const char* buffer) {
  if (!got) return "<not ready>";
  if (!*got) return "<" + got->error().message + ">";
  return std::string(buffer, **got);
}

// Reads that skip the wait and ordinary reads share one position, so a
// reply can mix them freely; the end is always told by Read().
TEST(ByteSource, ReadyReadsAndOrdinaryReadsShareThePosition) {
  fernlow::testing::TempDir dir;
  const std::string path = dir.File("content");
  std::ofstream(path) << "hello world";  // just written: in the page cache

  auto file = FileByteSource::Open(path);
  ASSERT_TRUE(file) << file.error().message;
  char buffer[16];
  EXPECT_EQ(Take((*file)->ReadIfReady(buffer, 5), buffer), "hello");
  auto n = (*file)->Read(buffer, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), " wo");
  EXPECT_EQ(Take((*file)->ReadIfReady(buffer, sizeof buffer), buffer), "rld");
  EXPECT_FALSE((*file)->ReadIfReady(buffer, sizeof buffer).has_value()) << "the end is left to read()";
  EXPECT_EQ((*file)->Read(buffer, sizeof buffer).value_or(99), 0u);

  StringByteSource memory("abc");
  EXPECT_EQ(Take(memory.ReadIfReady(buffer, 2), buffer), "ab");
  EXPECT_EQ(Take(memory.ReadIfReady(buffer, 2), buffer), "c");
  EXPECT_EQ(Take(memory.ReadIfReady(buffer, 2), buffer), "");
}

}  // namespace
}  // namespace fernlow
