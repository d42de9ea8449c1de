#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fernlow {
namespace {

// A value handed from one thread to another under each kind of lock a
// CondVar waits with: the wait must let go of the lock, or the other thread
// could never set the value, and hold it again when it returns.
template <typename M>
class CondVarTest : public ::testing::Test {
 protected:
  M mu_;
  CondVar changed_;
  int value_ GUARDED_BY(mu_) = 0;
};
using LockKinds = ::testing::Types<Mutex, SharedMutex>;
TYPED_TEST_SUITE(CondVarTest, LockKinds);

TYPED_TEST(CondVarTest, HandsAValueToAWaiter) {
  ExclusiveLock<TypeParam> lock(this->mu_);
  std::thread setter([this] {
    ExclusiveLock<TypeParam> inner(this->mu_);
    this->value_ = 42;
    this->changed_.NotifyAll();
  });
  while (this->value_ == 0) this->changed_.Wait(this->mu_);
  EXPECT_EQ(this->value_, 42);
  lock.Unlock();
  setter.join();
}

TEST(CondVar, WaitUntilTellsWhetherTheDeadlineCameFirst) {
  Mutex mu;
  CondVar changed;
  bool set = false;
  MutexLock lock(mu);
  EXPECT_FALSE(changed.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));

  std::thread setter([&] {
    MutexLock inner(mu);
    set = true;
    changed.NotifyAll();
  });
  const auto farAway = std::chrono::steady_clock::now() + std::chrono::hours(1);
  bool woken = true;
  while (!set && woken) woken = changed.WaitUntil(mu, farAway);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(set);
  lock.Unlock();
  setter.join();
}

// Unlock lets another thread in for a stretch; Lock takes the lock back,
// and the end of the scope gives it up once, not twice.
TEST(MutexLock, LetsGoForAStretchAndTakesTheLockBack) {
  Mutex mu;
  int entered = 0;
  {
    MutexLock lock(mu);
    lock.Unlock();
    std::thread other([&] {
      MutexLock inner(mu);
      ++entered;
    });
    other.join();
    lock.Lock();
    EXPECT_EQ(entered, 1);
  }
  MutexLock again(mu);
  EXPECT_EQ(entered, 1);
}

// Readers share the lock: a second one gets in while the first holds it.
TEST(ReaderLock, ASecondReaderGetsInWhileTheFirstHoldsTheLock) {
  SharedMutex mu;
  ReaderLock first(mu);
  bool entered = false;
  std::thread second([&] {
    ReaderLock shared(mu);
    entered = true;
  });
  second.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace fernlow
