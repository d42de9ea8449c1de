/*
 * Turns single system calls into whole operations: the loops carry on after a partial transfer or
 * an interrupting signal until the requested bytes are through or a real failure comes. Failures
 * that need a text go through OsError to ErrnoError, which picks the kind of error from errno. The
 * copy functions answer only true or false. Callers keep ownership of the descriptors they pass
 * in.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/byte_source.h"
#include "base/scratch_buffer.h"

namespace fernlow {

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return ErrnoError(std::move(m), err);
}

Error ErrnoError(std::string message, int err) {
  if (err == ENOENT) return NotFoundError(std::move(message));
  if (err == ENOSPC || err == EDQUOT) return NoSpaceError(std::move(message));
  return InternalError(std::move(message));
}

Result<bool> MkdirAll(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    // stat follows symbolic links, so a link to a directory counts as one; anything else in the
    // way is reported as ENOTDIR.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // A missing parent, or one that is no directory: the parent's own step
  // names the culprit.
  if (err != ENOENT && err != ENOTDIR) return Fail(OsError("mkdir", path, err));
  auto slash = path.find_last_of('/');
  // A path such as "a" or "/a" has no parent to create, which ends the recursion. With only /x
  // present, /x/y/z fails first, the recursion makes /x/y, and the mkdir below tries again.
  if (slash == std::string::npos || slash == 0) return Fail(OsError("mkdir", path, err));
  if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return Fail(parent.error());
  if (::mkdir(path.c_str(), mode) == 0) return true;
  err = errno;
  // Another thread or process can create the directory between the two attempts; this call then
  // does not claim it.
  if (err == EEXIST) return false;
  return Fail(OsError("mkdir", path, err));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status PwriteAll(int fd, std::string_view data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

void WriteBehind::Wrote(int64_t written) {
  constexpr int64_t kStep = 8 << 20;
  // `written` is a running total, not an increment: at 5 MiB nothing happens, at 9 MiB write-back
  // starts for the first 9 MiB, and the next start comes at 17 MiB.
  if (written - started_ < kStep) return;
  ::sync_file_range(fd_, started_, written - started_, SYNC_FILE_RANGE_WRITE);
  started_ = written;
}

namespace {

bool CopyByReading(int in, int64_t inOffset, int out, int64_t outOffset, int64_t length) {
  ScratchBuffer buffer;
  while (length > 0) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length, ScratchBuffer::kBytes));
    ssize_t n = ::pread(in, buffer.Data(), want, inOffset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the source ended before `length` bytes were read.
    if (n <= 0) return false;
    // Only success counts here; the destination's name is not known.
    if (!PwriteAll(out, std::string_view(buffer.Data(), static_cast<size_t>(n)), outOffset, "")) return false;
    inOffset += n;
    outOffset += n;
    length -= n;
  }
  return true;
}

}  // namespace

bool CopyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t length) {
  loff_t from = inOffset, to = outOffset;
  while (length > 0) {
    ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // The kernel has advanced `from` and `to` past what it copied, so the fallback continues
      // there instead of starting over.
      return CopyByReading(in, from, out, to, length);
    }
    if (n <= 0) return false;
    length -= n;
  }
  return true;
}

Status HashFileRange(int fd, int64_t offset, int64_t length, Sha256& digest, const std::string& path) {
  ScratchBuffer buffer;
  while (length > 0) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length, ScratchBuffer::kBytes));
    ssize_t n = ::pread(fd, buffer.Data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", path, errno));
    // Without this the loop would not end, since pread keeps returning 0 at the end of the file.
    if (n == 0) return Fail(InternalError("read " + path + ": file is shorter than expected"));
    digest.Update(std::string_view(buffer.Data(), static_cast<size_t>(n)));
    offset += n;
    length -= n;
  }
  return {};
}

}  // namespace fernlow
