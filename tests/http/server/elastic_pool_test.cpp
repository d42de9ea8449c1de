#include "http/server/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fernlow::http {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait for all the others never queue behind one another:
// with a fixed-size pool they would wait forever.
TEST(ElasticPoolTest, BlockedTasksNeverHoldUpNewOnes) {
  constexpr int kTasks = 40;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> sawAll{0};
  {
    ElasticPool pool(1s);
    for (int i = 0; i < kTasks; ++i) {
      pool.Post([&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // A liveness bound: far longer than forty thread starts take.
        if (cv.wait_for(lock, 30s, [&] { return started == kTasks; })) ++sawAll;
      });
    }
  }
  EXPECT_EQ(sawAll.load(), kTasks);
}

TEST(ElasticPoolTest, IdleThreadsEndAndNewOnesStart) {
  ElasticPool pool(50ms);
  std::atomic<int> ran{0};
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> done{false};
    pool.Post([&] {
      ++ran;
      done = true;
    });
    while (!done) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 5);
  for (int i = 0; i < 200 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // A pool whose threads have all ended starts a new one when asked.
  std::atomic<bool> again{false};
  pool.Post([&] { again = true; });
  while (!again) std::this_thread::yield();
}

TEST(ElasticPoolTest, DestructionRunsWhatWasPosted) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool;
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace fernlow::http
