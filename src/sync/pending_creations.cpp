/*
 * Pairs a map of live records with a queue in order of remembering, so expiry only has to look at
 * the front of the queue.
 */
#include "sync/pending_creations.h"

namespace fernlow::sync {

std::string PendingCreations::Key(std::string_view uploadID, std::string_view userID) {
  // A user ID holds no NUL, so the key splits one way only.
  std::string key(userID);
  key.push_back('\0');
  key.append(uploadID);
  return key;
}

void PendingCreations::DropStale(Clock::time_point now) {
  // The last condition bounds the queue when records are taken as fast as they are remembered,
  // which keeps the map small.
  while (!order_.empty() && (entries_.size() > kMaxEntries || now - order_.front().second > kLifetime ||
                             order_.size() > 2 * kMaxEntries)) {
    auto& [key, when] = order_.front();
    auto it = entries_.find(key);
    // Only the newest queue entry may erase the record: a key remembered at times 1 and 5 survives
    // the removal of its entry for 1.
    if (it != entries_.end() && it->second == when) entries_.erase(it);
    order_.pop_front();
  }
}

void PendingCreations::Remember(std::string_view uploadID, std::string_view userID) {
  const auto now = Clock::now();
  std::string key = Key(uploadID, userID);
  MutexLock lock(mu_);
  entries_[key] = now;
  order_.emplace_back(std::move(key), now);
  DropStale(now);
}

bool PendingCreations::Take(std::string_view uploadID, std::string_view userID) {
  MutexLock lock(mu_);
  DropStale(Clock::now());
  return entries_.erase(Key(uploadID, userID)) > 0;
}

}  // namespace fernlow::sync
