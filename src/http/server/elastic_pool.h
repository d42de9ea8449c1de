// Threads made on demand for handlers that may wait on a client for a long
// time (a request body that arrives slowly). A task never queues behind
// another: when no thread is idle a new one starts, so a hundred stalled
// uploads cost a hundred parked threads and never hold up anyone else. A
// thread left idle for `idleExit` ends; the peak is bounded by the open
// connections, each of which runs at most one task at a time.
// Post() is safe from any thread; the destructor waits for running tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace fernlow::http {

class ElasticPool {
 public:
  explicit ElasticPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void Post(std::move_only_function<void()> task) EXCLUDES(mu_);
  // Threads alive now (running or idle).
  size_t Threads() const EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  // Joins threads that have ended.
  void ReapEnded() REQUIRES(mu_);

  const std::chrono::milliseconds idleExit_;
  mutable Mutex mu_;
  CondVar wake_;
  std::deque<std::move_only_function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace fernlow::http
