// PeriodicJob: one background thread that runs a function at a fixed
// interval, the first time one interval after Start. A run is never cut
// short: Stop waits for the one in progress. Ticks missed while a run took
// longer than the interval are dropped; the schedule keeps its grid.
//
// Thread-safety: Start and Stop may be called from any thread, in any
// order and any number of times; they are serialised. The function runs on
// the job's thread only, one run at a time, and must not throw.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace fernlow {

class PeriodicJob {
 public:
  // An interval below 1 ms is taken as 1 ms.
  PeriodicJob(std::chrono::milliseconds interval, std::function<void()> run)
      : interval_(std::max(interval, std::chrono::milliseconds(1))), run_(std::move(run)) {}
  ~PeriodicJob() { Stop(); }
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  // Starts the loop unless it runs already.
  void Start() EXCLUDES(lifecycle_);
  // Ends the loop and waits for its thread (and a run in progress) to
  // finish; nothing when it is not running. Start afterwards begins a new
  // loop.
  void Stop() EXCLUDES(lifecycle_);

 private:
  void Loop() EXCLUDES(mu_);

  const std::chrono::milliseconds interval_;
  const std::function<void()> run_;
  // Serialises Start and Stop, so that one never sees the other half done.
  Mutex lifecycle_;
  Mutex mu_;
  CondVar wake_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(lifecycle_);  // joinable exactly while the loop runs
};

}  // namespace fernlow
