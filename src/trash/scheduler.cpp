#include "trash/scheduler.h"

#include "base/log.h"

namespace fernlow::trash {

void Scheduler::Start() {
  MutexLock lifecycle(lifecycle_);
  if (thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopRequested_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  MutexLock lifecycle(lifecycle_);
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopRequested_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

void Scheduler::Loop() {
  using Clock = std::chrono::steady_clock;
  MutexLock lock(mu_);
  Clock::time_point next = Clock::now() + interval_;
  for (;;) {
    while (!stopRequested_ && wake_.WaitUntil(mu_, next)) {
    }
    if (stopRequested_) return;
    lock.Unlock();
    RunOnce();
    lock.Lock();
    // Ticks missed while a run took longer than the interval are dropped;
    // the schedule keeps its original grid.
    const Clock::time_point now = Clock::now();
    do {
      next += interval_;
    } while (next <= now);
  }
}

void Scheduler::RunOnce() {
  auto purged = purger_.PurgeExpired();
  if (!purged) {
    Logf("[trash-scheduler] purge error: {}", purged.error().message);
  } else if (*purged > 0) {
    Logf("[trash-scheduler] purged {} expired items", *purged);
  }
}

}  // namespace fernlow::trash
