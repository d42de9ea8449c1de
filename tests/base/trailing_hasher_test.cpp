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
  void Append(const std::string& data) { ASSERT_EQ(::write(fd_, data.data(), data.size()), ssize_t(data.size())); }

  fernlow::testing::TempDir dir_;
  const std::string path_ = dir_.File("content");
  int fd_ = -1;
};

// Pieces of every size, some of them past the point where the writer wakes
// the thread, some not: the hash is that of the whole file in order.
TEST_F(TrailingHasherTest, HashesTheWholeFileWrittenInPieces) {
  std::string content;
  TrailingHasher hasher(fd_, path_);
  for (size_t piece : {1u, 4095u, 3u << 20, 17u, 2u << 20, 5u << 20, 1u}) {
    std::string data(piece, static_cast<char>('a' + content.size() % 26));
    Append(data);
    content += data;
    hasher.Advance(content.size());
  }
  auto hash = hasher.Finish(content.size());
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(*hash, Sha256Hex(content));
}

TEST_F(TrailingHasherTest, EmptyFileAndAShortFile) {
  {
    TrailingHasher hasher(fd_, path_);
    EXPECT_EQ(hasher.Finish(0).value_or("?"), Sha256Hex(""));
  }
  Append("abc");
  TrailingHasher hasher(fd_, path_);
  auto hash = hasher.Finish(10);  // more than the file holds
  ASSERT_FALSE(hash);
  EXPECT_NE(hash.error().message.find("shorter"), std::string::npos) << hash.error().message;
}

TEST_F(TrailingHasherTest, DestroyedWithoutFinishingStopsItsThread) {
  Append(std::string(9 << 20, 'x'));
  TrailingHasher hasher(fd_, path_);
  hasher.Advance(9 << 20);
  // The destructor must return although no Finish() came.
}

TEST(ScratchBuffer, AThreadGetsItsBufferBackAndANestedLeaseADifferentOne) {
  const char* first = nullptr;
  {
    ScratchBuffer a;
    first = a.Data();
  }
  ScratchBuffer again;
  EXPECT_EQ(again.Data(), first);
  ScratchBuffer nested;
  EXPECT_NE(nested.Data(), again.Data());
  EXPECT_EQ(ScratchBuffer::Size(), 1u << 20);
}

}  // namespace
}  // namespace fernlow
