// The locks of the code base: the standard mutexes wrapped with the
// attributes of base/thread_annotations.h, so that clang checks every
// GUARDED_BY member and every REQUIRES function against them.
//
//   Mutex        exclusive lock; guarded by MutexLock for a scope
//   SharedMutex  read/write lock; WriterLock (exclusive), ReaderLock (shared)
//   CondVar      waits for a change signalled under a Mutex, or under a
//                SharedMutex held exclusively
//
// A wait for a condition is a loop in the function that holds the lock,
// `while (!ready_) changed_.Wait(mu_);`, not a predicate lambda: the analysis
// sees the guarded reads in the loop as made under the lock, and those in a
// lambda as made without it.
//
// Thread-safety: that of the standard types underneath. Errors: none of
// their own; a failure of the underlying lock (std::system_error) is not
// caught anywhere and ends the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace fernlow {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class CondVar;
  std::shared_mutex mu_;
};

// Holds `M` exclusively from construction to the end of the scope. Unlock
// and Lock let go of it for a stretch in between (a task run, a file
// written) and take it back.
template <typename M>
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ExclusiveLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = ExclusiveLock<Mutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex shared from construction to the end of the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for the locks above. Every wait may also return
// without a signal, so it sits in a loop that tests what it waits for.
class CondVar {
 public:
  // Lets go of `mu` while waiting and holds it again on return.
  void Wait(Mutex& mu) REQUIRES(mu) { WaitOn(mu.mu_); }
  void Wait(SharedMutex& mu) REQUIRES(mu) { WaitOn(mu.mu_); }
  // The same, giving up at `deadline`: false once it has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();  // still held, by the caller
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  template <typename Native>
  void WaitOn(Native& native) {
    std::unique_lock lock(native, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller
  }

  // The _any kind waits on the exclusive side of a shared mutex too.
  std::condition_variable_any cv_;
};

}  // namespace fernlow
