// The purge scheduler: one background thread that removes expired trash
// entries at a fixed interval, the first time one interval after Start.
// A failed run is logged ("[trash-scheduler] purge error: ...") and the
// next tick tries again; a run that removed entries logs how many; a run
// that removed none logs nothing. A run is never cut short: Stop waits for
// the one in progress (an SQLite statement cannot be interrupted midway).
//
// Thread-safety: Start and Stop may be called from any thread, in any
// order and any number of times; they are serialised. The Purger is called
// from the scheduler's thread only, one run at a time, and must outlive
// the scheduler.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace fernlow::trash {

// What the scheduler runs: removes every expired entry and returns how many.
class Purger {
 public:
  virtual ~Purger() = default;
  virtual Result<int64_t> PurgeExpired() = 0;
};

class Scheduler {
 public:
  // An interval below 1 ms is taken as 1 ms.
  Scheduler(Purger& purger, std::chrono::milliseconds interval)
      : purger_(purger), interval_(std::max(interval, std::chrono::milliseconds(1))) {}
  ~Scheduler() { Stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop unless it runs already.
  void Start() EXCLUDES(lifecycle_);
  // Ends the loop and waits for its thread (and a run in progress) to
  // finish; nothing when it is not running. Start afterwards begins a new
  // loop.
  void Stop() EXCLUDES(lifecycle_);

 private:
  void Loop() EXCLUDES(mu_);
  void RunOnce();

  Purger& purger_;
  const std::chrono::milliseconds interval_;
  // Serialises Start and Stop, so that one never sees the other half done.
  Mutex lifecycle_;
  Mutex mu_;
  CondVar wake_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(lifecycle_);  // joinable exactly while the loop runs
};

}  // namespace fernlow::trash
