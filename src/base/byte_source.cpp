#include "base/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace fernlow {

std::string ErrnoText(int err) {
  // strerror may share one buffer between threads; the GNU strerror_r
  // returns the text, in buf or in static storage.
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<size_t> StringByteSource::Read(char* buffer, size_t size) {
  size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

std::optional<std::string> StringByteSource::TakeRest() {
  std::string rest = offset_ == 0 ? std::move(data_) : data_.substr(offset_);
  std::string().swap(data_);
  offset_ = 0;
  return rest;
}

Result<std::unique_ptr<FileByteSource>> FileByteSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::string message = "open " + path + ": " + ErrnoText(err);
    return Fail(err == ENOENT ? NotFoundError(std::move(message)) : InternalError(std::move(message)));
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(InternalError("stat " + path + ": " + ErrnoText(err)));
  }
  return std::unique_ptr<FileByteSource>(new FileByteSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileByteSource::~FileByteSource() { ::close(fd_); }

std::optional<Result<size_t>> FileByteSource::ReadIfReady(char* buffer, size_t size) {
  // RWF_NOWAIT fails with EAGAIN instead of waiting for the disk. An empty
  // answer is left to Read(), which tells the end from anything else.
  iovec piece{buffer, size};
  for (;;) {
    ssize_t n = ::preadv2(fd_, &piece, 1, -1, RWF_NOWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

Result<size_t> FileByteSource::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(InternalError("read: " + ErrnoText(errno)));
  }
}

Result<std::string> ReadAtMost(ByteSource& source, size_t limit) {
  auto tooLarge = [limit] { return TooLargeError("content is larger than " + std::to_string(limit) + " bytes"); };
  std::string out;
  if (auto length = source.Length()) {
    if (*length > limit) return Fail(tooLarge());
    out.reserve(*length);
  }
  char buffer[65536];
  for (;;) {
    auto n = source.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(tooLarge());
    out.append(buffer, *n);
  }
}

}  // namespace fernlow
