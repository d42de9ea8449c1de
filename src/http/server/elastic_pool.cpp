/*
 * Runs each posted task on an idle thread, or on a new one when too few are idle. Workers loop
 * over a shared queue and end after idleExit without work; the mutex is released while a task
 * runs.
 */
#include "http/server/elastic_pool.h"

#include <algorithm>

namespace fernlow::http {

ElasticPool::ElasticPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}

ElasticPool::~ElasticPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out here and joined without the lock, because workers need mu_ to finish.
    all.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : all) t.join();
}

void ElasticPool::Post(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  // Queued before the count: with one idle thread and one task still unclaimed, a second post
  // compares one with two and starts a thread.
  tasks_.push_back(std::move(task));
  // Every queued task needs an idle thread of its own, or a new one.
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return;
  }
  ReapEnded();
  threads_.emplace_back([this] { Work(); });
}

size_t ElasticPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

void ElasticPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      // The result is the predicate's, so a task that arrives just at the timeout is still taken.
      bool woken = wake_.wait_for(lock, idleExit_, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_ && tasks_.empty()) return;
      if (!woken) {
        // The thread object is joined by a later Post() or the destructor.
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void ElasticPool::ReapEnded() {
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

}  // namespace fernlow::http
