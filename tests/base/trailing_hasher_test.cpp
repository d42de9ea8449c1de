#include "base/trailing_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/scratch_buffer.h"
#include "support/temp_dir.h"

namespace fernlow {
namespace {

class TrailingHasherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  void append(const std::string& data) { ASSERT_EQ(::write(fd_, data.data(), data.size()), ssize_t(data.size())); }

  fernlow::testing::TempDir dir_;
  const std::string path_ = dir_.file("content");
  int fd_ = -1;
};

// Pieces of every size, some of them past the point where the writer wakes
// the thread, some not: the hash is that of the whole file in order.
TEST_F(TrailingHasherTest, HashesTheWholeFileWrittenInPieces) {
  std::string content;
  TrailingHasher hasher(fd_, path_);
  for (size_t piece : {1u, 4095u, 3u << 20, 17u, 2u << 20, 5u << 20, 1u}) {
    std::string data(piece, static_cast<char>('a' + content.size() % 26));
    append(data);
    content += data;
    hasher.advance(content.size());
  }
  auto hash = hasher.finish(content.size());
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(*hash, sha256Hex(content));
}

TEST_F(TrailingHasherTest, EmptyFileAndAShortFile) {
  {
    TrailingHasher hasher(fd_, path_);
    EXPECT_EQ(hasher.finish(0).value_or("?"), sha256Hex(""));
  }
  append("abc");
  TrailingHasher hasher(fd_, path_);
  auto hash = hasher.finish(10);  // more than the file holds
  ASSERT_FALSE(hash);
  EXPECT_NE(hash.error().message.find("shorter"), std::string::npos) << hash.error().message;
}

TEST_F(TrailingHasherTest, DestroyedWithoutFinishingStopsItsThread) {
  append(std::string(9 << 20, 'x'));
  TrailingHasher hasher(fd_, path_);
  hasher.advance(9 << 20);
  // The destructor must return although no finish() came.
}

TEST(ScratchBuffer, AThreadGetsItsBufferBackAndANestedLeaseADifferentOne) {
  const char* first = nullptr;
  {
    ScratchBuffer a;
    first = a.data();
  }
  ScratchBuffer again;
  EXPECT_EQ(again.data(), first);
  ScratchBuffer nested;
  EXPECT_NE(nested.data(), again.data());
  EXPECT_EQ(ScratchBuffer::size(), 1u << 20);
}

}  // namespace
}  // namespace fernlow
