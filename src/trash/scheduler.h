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

#include <chrono>
#include <cstdint>

#include "base/periodic_job.h"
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
      : purger_(purger), job_(interval, [this] { RunOnce(); }) {}

  // Starts the loop unless it runs already.
  void Start() { job_.Start(); }
  // Ends the loop and waits for its thread (and a run in progress) to
  // finish; nothing when it is not running. Start afterwards begins a new
  // loop.
  void Stop() { job_.Stop(); }

 private:
  void RunOnce();

  Purger& purger_;
  PeriodicJob job_;  // declared last: its thread stops before purger_ goes
};

}  // namespace fernlow::trash
