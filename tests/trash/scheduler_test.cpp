// The purge scheduler's loop with a counting purger: it runs after Start,
// stops on Stop (waiting for a run in progress), starts again, and logs
// failures and non-zero counts only. Waits are generous upper bounds, never
// assertions about how soon something happens.
#include "trash/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fernlow::trash {
namespace {

constexpr std::chrono::seconds kGenerousWait{60};

// Answers with the scripted results in turn, then 0; counts its calls.
// With `holdFirst`, the first call waits until Release().
class CountingPurger : public Purger {
 public:
  explicit CountingPurger(std::vector<Result<int64_t>> script = {}, bool holdFirst = false)
      : script_(std::move(script)), held_(holdFirst) {}

  Result<int64_t> PurgeExpired() override {
    std::unique_lock lock(mu_);
    size_t call = calls_++;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    ++finished_;
    changed_.notify_all();
    return call < script_.size() ? script_[call] : Result<int64_t>(0);
  }

  // True once `n` calls have begun.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerousWait, [&] { return calls_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Result<int64_t>> script_;
  bool held_;
  size_t calls_ = 0;
  size_t finished_ = 0;
};

TEST(SchedulerTest, RunsAfterStartAndAgainAfterARestart) {
  CountingPurger purger;
  Scheduler scheduler(purger, std::chrono::milliseconds(1));
  scheduler.Stop();  // not running: nothing to do
  scheduler.Start();
  scheduler.Start();  // running already: still one loop
  ASSERT_TRUE(purger.WaitForCalls(2));
  scheduler.Stop();
  scheduler.Stop();
  size_t afterStop = purger.Calls();
  EXPECT_EQ(purger.Finished(), afterStop);  // nothing left running

  scheduler.Start();
  ASSERT_TRUE(purger.WaitForCalls(afterStop + 1));
  // The destructor stops the second loop.
}

TEST(SchedulerTest, FirstRunComesOneIntervalAfterStart) {
  CountingPurger purger;
  Scheduler scheduler(purger, std::chrono::hours(1));
  scheduler.Start();
  scheduler.Stop();
  EXPECT_EQ(purger.Calls(), 0u);
}

TEST(SchedulerTest, StopWaitsForTheRunInProgress) {
  CountingPurger purger({}, /*holdFirst=*/true);
  Scheduler scheduler(purger, std::chrono::milliseconds(1));
  scheduler.Start();
  ASSERT_TRUE(purger.WaitForCalls(1));
  size_t finishedWhenStopReturned = 0;
  std::thread stopper([&] {
    scheduler.Stop();
    finishedWhenStopReturned = purger.Finished();
  });
  purger.Release();
  stopper.join();
  EXPECT_EQ(finishedWhenStopReturned, 1u);
}

TEST(SchedulerTest, LogsFailuresAndNonZeroCountsOnly) {
  CountingPurger purger({Fail(InternalError("database is locked")), Result<int64_t>(3), Result<int64_t>(0)});
  ::testing::internal::CaptureStderr();
  {
    Scheduler scheduler(purger, std::chrono::milliseconds(1));
    scheduler.Start();
    // A failure does not end the loop: later runs follow.
    EXPECT_TRUE(purger.WaitForCalls(4));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" [trash-scheduler] purge error: database is locked\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [trash-scheduler] purged 3 expired items\n"), std::string::npos) << log;
  size_t lines = 0;
  for (char c : log) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 2u) << log;
}

}  // namespace
}  // namespace fernlow::trash
