#include "base/trailing_hasher.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file_io.h"
#include "base/scratch_buffer.h"

namespace fernlow {

namespace {

// The writer wakes the thread after this many new bytes; fewer wake-ups
// cost less than the thread lagging a little behind.
constexpr uint64_t kSignalBytes = 4 << 20;

}  // namespace

TrailingHasher::TrailingHasher(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  thread_ = std::thread([this] { run(); });
}

TrailingHasher::~TrailingHasher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TrailingHasher::advance(uint64_t written) {
  if (written - signalled_ < kSignalBytes) return;
  signalled_ = written;
  {
    std::lock_guard lk(mu_);
    written_ = written;
  }
  cv_.notify_all();
}

Result<std::string> TrailingHasher::finish(uint64_t written) {
  std::unique_lock lk(mu_);
  written_ = written;
  finishing_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return done_; });
  if (error_) return fail(*error_);
  return digest_.finishHex();
}

void TrailingHasher::run() {
  ScratchBuffer buffer;
  uint64_t hashed = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || finishing_ || written_ > hashed; });
    if (stopping_) break;
    if (finishing_ && hashed == written_) break;
    const uint64_t target = written_;
    lk.unlock();
    std::optional<Error> failed;
    while (hashed < target) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), target - hashed));
      ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0 ? osError("read", path_, errno) : internalError("read " + path_ + ": file shorter than written");
        break;
      }
      digest_.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      hashed += static_cast<uint64_t>(n);
    }
    lk.lock();
    if (failed) {
      error_ = std::move(failed);
      break;
    }
  }
  done_ = true;
  cv_.notify_all();
}

}  // namespace fernlow
