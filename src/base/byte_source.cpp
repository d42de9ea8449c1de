/*
 * Implements byte sources over memory and over files, with a helper that reads a source whole
 * under a size limit. A file range is an ordinary open file with its position moved and a count of
 * bytes left, which both read paths reduce. ReadIfReady and Read advance the same file position,
 * so calls to them can be mixed.
 */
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
  // offset_ never passes the end, so the subtraction cannot wrap; at the end n is 0, which signals
  // the end.
  size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

std::optional<std::string> StringByteSource::TakeRest() {
  // Untouched data is moved out; after a partial read only the tail is copied.
  std::string rest = offset_ == 0 ? std::move(data_) : data_.substr(offset_);
  // A moved-from string has no guaranteed content. The swap makes it empty, so a later Read finds
  // the end.
  std::string().swap(data_);
  offset_ = 0;
  return rest;
}

Result<std::unique_ptr<FileByteSource>> FileByteSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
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

Result<std::unique_ptr<FileByteSource>> FileByteSource::OpenRange(const std::string& path, uint64_t offset,
                                                                  uint64_t length) {
  auto file = Open(path);
  if (!file) return file;
  // If the seek fails, the returned error drops the owning pointer, whose destructor closes the
  // descriptor.
  if (::lseek((*file)->fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(InternalError("seek " + path + ": " + ErrnoText(errno)));
  }
  (*file)->length_ = length;
  (*file)->left_ = length;
  return file;
}

FileByteSource::~FileByteSource() { ::close(fd_); }

size_t FileByteSource::Allowed(size_t size) const {
  return left_ ? static_cast<size_t>(std::min<uint64_t>(*left_, size)) : size;
}

std::optional<Result<size_t>> FileByteSource::ReadIfReady(char* buffer, size_t size) {
  // RWF_NOWAIT fails with EAGAIN instead of waiting for the disk. An empty
  // answer is left to Read(), which tells the end from anything else.
  iovec piece{buffer, Allowed(size)};
  // A spent range or a zero size is left to Read as well, which answers 0.
  if (piece.iov_len == 0) return std::nullopt;
  for (;;) {
    // Offset -1 means the current file position, which the call also advances.
    ssize_t n = ::preadv2(fd_, &piece, 1, -1, RWF_NOWAIT);
    if (n > 0) {
      if (left_) *left_ -= static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    // A signal only interrupts, so the call is repeated; after other errors Read tries again and
    // reports what it meets.
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

Result<size_t> FileByteSource::Read(char* buffer, size_t size) {
  // For a range this makes the end come after its last byte, even when the file goes on.
  const size_t want = Allowed(size);
  if (want == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(InternalError("read: " + ErrnoText(errno)));
    // A range promised its bytes: a file that ends first is no short range.
    if (n == 0 && left_) return Fail(InternalError("read: the file ended before the range did"));
    if (left_) *left_ -= static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

Result<std::string> ReadAtMost(ByteSource& source, size_t limit) {
  auto tooLarge = [limit] { return TooLargeError("content is larger than " + std::to_string(limit) + " bytes"); };
  std::string out;
  // A known length allows refusal before anything is read, but the loop still counts what really
  // arrives.
  if (auto length = source.Length()) {
    if (*length > limit) return Fail(tooLarge());
    out.reserve(*length);
  }
  char buffer[65536];
  for (;;) {
    auto n = source.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never exceeds the limit. Exactly limit bytes are accepted:
    // with a limit of 10, 10 pass and 11 fail.
    if (out.size() + *n > limit) return Fail(tooLarge());
    out.append(buffer, *n);
  }
}

}  // namespace fernlow
