/*
 * Runs the purge on a timer in its own thread until Stop sets stopRequested_, wakes the wait and
 * joins.
 */
#include "trash/scheduler.h"

#include "base/log.h"

namespace fernlow::trash {

void Scheduler::Start() {
  std::lock_guard lifecycle(lifecycle_);
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Without this reset a loop started after a Stop would return at once.
    stopRequested_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::lock_guard lifecycle(lifecycle_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Scheduler::Loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  Clock::time_point next = Clock::now() + interval_;
  for (;;) {
    if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) return;
    // mu_ is released for the run so that Stop can set the flag meanwhile; the next wait tests it
    // before sleeping.
    lock.unlock();
    RunOnce();
    lock.lock();
    // Ticks missed while a run took longer than the interval are dropped;
    // the schedule keeps its original grid.
    const Clock::time_point now = Clock::now();
    // With an interval of 10, a run due at 10 that ends at 35 moves next to 40.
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
