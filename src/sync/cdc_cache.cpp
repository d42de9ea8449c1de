#include "sync/cdc_cache.h"

#include <utility>

namespace fernlow::sync {

size_t CDCCache::CostOf(const delta::CDCResult& result) {
  size_t bytes = sizeof(delta::CDCResult) + result.Chunks.capacity() * sizeof(delta::CDCChunk);
  for (const delta::CDCChunk& c : result.Chunks) bytes += c.Hash.capacity() + 1;
  return bytes;
}

CDCCache::Entry CDCCache::Get(std::string_view hash) {
  MutexLock lock(mu_);
  auto it = cache_.find(hash);
  if (it == cache_.end()) return nullptr;
  it->second.accessedAt = ++ticks_;
  return it->second.result;
}

void CDCCache::EvictOldest() {
  // A scan of at most maxSize entries, under the lock: the cache is small
  // and a miss has just read a whole blob, so this is never the cost.
  auto oldest = cache_.begin();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.accessedAt < oldest->second.accessedAt) oldest = it;
  }
  bytes_ -= oldest->second.bytes;
  cache_.erase(oldest);
}

void CDCCache::Set(std::string_view hash, Entry result) {
  const size_t cost = CostOf(*result);
  MutexLock lock(mu_);
  if (auto it = cache_.find(hash); it != cache_.end()) {
    bytes_ -= it->second.bytes;
    cache_.erase(it);
  }
  if (maxSize_ == 0 || cost > maxBytes_) return;
  while (!cache_.empty() && (cache_.size() >= maxSize_ || bytes_ + cost > maxBytes_)) EvictOldest();
  cache_.emplace(std::string(hash), Slot{std::move(result), ++ticks_, cost});
  bytes_ += cost;
}

size_t CDCCache::Size() const {
  MutexLock lock(mu_);
  return cache_.size();
}

size_t CDCCache::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

}  // namespace fernlow::sync
