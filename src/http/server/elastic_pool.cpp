#include "http/server/elastic_pool.h"

#include <algorithm>

namespace fernlow::http {

ElasticPool::ElasticPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}

ElasticPool::~ElasticPool() {
  std::vector<std::thread> all;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    all.swap(threads_);
  }
  wake_.NotifyAll();
  for (auto& t : all) t.join();
}

void ElasticPool::Post(std::move_only_function<void()> task) {
  MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task needs an idle thread of its own, or a new one.
  if (idle_ >= tasks_.size()) {
    wake_.NotifyOne();
    return;
  }
  ReapEnded();
  threads_.emplace_back([this] { Work(); });
}

size_t ElasticPool::Threads() const {
  MutexLock lock(mu_);
  return threads_.size() - ended_.size();
}

void ElasticPool::Work() {
  MutexLock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const auto idleUntil = std::chrono::steady_clock::now() + idleExit_;
      while (!stopping_ && tasks_.empty() && wake_.WaitUntil(mu_, idleUntil)) {
      }
      --idle_;
    }
    if (tasks_.empty()) {
      // Idle for idleExit_: the thread object is joined by a later Post()
      // or the destructor. Stopping: the destructor joins it.
      if (!stopping_) ended_.push_back(std::this_thread::get_id());
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    lock.Lock();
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
