/*
 * Hashes a growing file on a second thread: Advance publishes the byte count, Run hashes up to it
 * and sleeps again, and Finish sets the final count and waits for done_. Calls to Advance must not
 * overlap, since signalled_ has no lock.
 */
#include "base/trailing_hasher.h"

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
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TrailingHasher::Advance(uint64_t written) {
  // The count must not shrink, or the unsigned difference wraps to a huge value.
  if (written - signalled_ < kSignalBytes) return;
  signalled_ = written;
  {
    std::lock_guard lk(mu_);
    written_ = written;
  }
  cv_.notify_all();
}

Result<std::string> TrailingHasher::Finish(uint64_t written) {
  std::unique_lock lk(mu_);
  written_ = written;
  finishing_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return done_; });
  if (error_) return Fail(*error_);
  return digest_.FinishHex();
}

void TrailingHasher::Run() {
  uint64_t hashed = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || finishing_ || written_ > hashed; });
    if (stopping_) break;
    if (finishing_ && hashed == written_) break;
    const uint64_t target = written_;
    // Reading unlocked lets the writer publish a newer count meanwhile; the loop then picks it up.
    lk.unlock();
    const auto from = static_cast<int64_t>(hashed), length = static_cast<int64_t>(target - hashed);
    Status st = HashFileRange(fd_, from, length, digest_, path_);
    if (st) hashed = target;
    lk.lock();
    if (!st) {
      error_ = st.error();
      // A failed read ends the thread early, so a later Finish returns the error without waiting.
      break;
    }
  }
  done_ = true;
  cv_.notify_all();
}

}  // namespace fernlow
