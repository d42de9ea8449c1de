// Small file-system helpers with the server's error texts ("mkdir /x/y: not
// a directory"), shared by the database, the content store, the multipart
// reader and the chunk staging area. The functions are thread-safe; an
// object belongs to one thread at a time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/result.h"

namespace fernlow {

// "<op> <path>: <reason>", of the kind ErrnoError gives.
Error OsError(std::string_view op, std::string_view path, int err);
// The message, of kind NotFound for ENOENT, NoSpace for a full disk or
// quota (ENOSPC, EDQUOT), else Internal.
Error ErrnoError(std::string message, int err);

// Creates `path` and its missing parents with `mode`; an existing directory
// is fine. Answers whether the last element was created by this call.
Result<bool> MkdirAll(const std::string& path, mode_t mode);

// Writes all of `data`, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data, const std::string& path);
// The same at `offset`, leaving the file position alone.
Status PwriteAll(int fd, std::string_view data, int64_t offset, const std::string& path);

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  // Hands the descriptor over; nothing is closed.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, answering whether the close succeeded.
  bool Reset() {
    int fd = Release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A file written under a temporary name: closed and removed when it goes
// out of scope, unless kept (moved into place, or handed over).
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    fd_.Reset();  // a close failure is ignored: what matters was flushed or is thrown away
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Descriptor() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  void CloseFd() { fd_.Reset(); }
  void Keep() { kept_ = true; }
  // Keeps the file and hands its descriptor over.
  int Release() {
    Keep();
    return fd_.Release();
  }

 private:
  Fd fd_;
  std::string path_;
  bool kept_ = false;
};

// Starts the write-back of a file written front to back every 8 MiB, without
// waiting for it, so the flush that makes the file durable later finds
// little left to do.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  // The first `written` bytes of the file are written.
  void Wrote(int64_t written);

 private:
  int fd_;
  int64_t started_ = 0;  // write-back was started for bytes before this
};

// Copies `length` bytes of `in` from `inOffset` to `out` at `outOffset`
// inside the kernel (copy_file_range), or by reads and writes where that is
// not offered. False on any failure, including a source that is too short.
bool CopyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t length);

// Feeds `length` bytes of `fd` from `offset` to `digest`; a file that ends
// sooner is an error.
Status HashFileRange(int fd, int64_t offset, int64_t length, Sha256& digest, const std::string& path);

}  // namespace fernlow
