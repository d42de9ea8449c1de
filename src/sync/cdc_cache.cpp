#include "sync/cdc_cache.h"

#include <utility>

namespace fernlow::sync {

CDCCache::Entry CDCCache::Get(std::string_view hash) {
  MutexLock lock(mu_);
  auto it = cache_.find(hash);
  if (it == cache_.end()) return nullptr;
  it->second.accessedAt = ++ticks_;
  return it->second.result;
}

void CDCCache::Set(std::string_view hash, Entry result) {
  MutexLock lock(mu_);
  if (auto it = cache_.find(hash); it != cache_.end()) {
    it->second = Slot{std::move(result), ++ticks_};
    return;
  }
  if (maxSize_ == 0) return;
  if (cache_.size() >= maxSize_) {
    // A scan of at most maxSize entries, under the lock: the cache is small
    // and a miss has just read a whole blob, so this is never the cost.
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.accessedAt < oldest->second.accessedAt) oldest = it;
    }
    cache_.erase(oldest);
  }
  cache_.emplace(std::string(hash), Slot{std::move(result), ++ticks_});
}

size_t CDCCache::Size() const {
  MutexLock lock(mu_);
  return cache_.size();
}

}  // namespace fernlow::sync
