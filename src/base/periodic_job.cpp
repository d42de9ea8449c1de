#include "base/periodic_job.h"

namespace fernlow {

void PeriodicJob::Start() {
  MutexLock lifecycle(lifecycle_);
  if (thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopRequested_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void PeriodicJob::Stop() {
  MutexLock lifecycle(lifecycle_);
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopRequested_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

void PeriodicJob::Loop() {
  using Clock = std::chrono::steady_clock;
  MutexLock lock(mu_);
  Clock::time_point next = Clock::now() + interval_;
  for (;;) {
    while (!stopRequested_ && wake_.WaitUntil(mu_, next)) {
    }
    if (stopRequested_) return;
    lock.Unlock();
    run_();
    lock.Lock();
    const Clock::time_point now = Clock::now();
    do {
      next += interval_;
    } while (next <= now);
  }
}

}  // namespace fernlow
