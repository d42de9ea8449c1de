#include "base/trailing_hasher.h"

#include "base/check.h"
#include "base/file_io.h"

namespace fernlow {

namespace {

// The writer wakes the thread after this many new bytes; fewer wake-ups
// cost less than the thread lagging a little behind.
constexpr uint64_t kSignalBytes = 4 << 20;

}  // namespace

TrailingHasher::TrailingHasher(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  thread_ = std::thread([this] { Run(); });
}

TrailingHasher::~TrailingHasher() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void TrailingHasher::Advance(uint64_t written) {
  if (written - signalled_ < kSignalBytes) return;
  signalled_ = written;
  {
    MutexLock lk(mu_);
    written_ = written;
  }
  cv_.NotifyAll();
}

Result<std::string> TrailingHasher::Finish(uint64_t written) {
  MutexLock lk(mu_);
  FERNLOW_DCHECK(written >= written_);  // the file only grows: the thread may have hashed that far
  written_ = written;
  finishing_ = true;
  cv_.NotifyAll();
  while (!done_) cv_.Wait(mu_);
  if (error_) return Fail(*error_);
  return digest_.FinishHex();
}

void TrailingHasher::Run() {
  uint64_t hashed = 0;
  MutexLock lk(mu_);
  for (;;) {
    while (!stopping_ && !finishing_ && written_ <= hashed) cv_.Wait(mu_);
    if (stopping_) break;
    if (finishing_ && hashed == written_) break;
    const uint64_t target = written_;
    lk.Unlock();
    const auto from = static_cast<int64_t>(hashed), length = static_cast<int64_t>(target - hashed);
    Status st = HashFileRange(fd_, from, length, digest_, path_);
    if (st) hashed = target;
    lk.Lock();
    if (!st) {
      error_ = st.error();
      break;
    }
  }
  done_ = true;
  cv_.NotifyAll();
}

}  // namespace fernlow
