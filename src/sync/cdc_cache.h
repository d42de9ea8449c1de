// CDCCache: recently computed chunk lists, by content hash, so that asking
// again for the chunk list of the same content (a diff, an upload, another
// device) does not read and cut the blob again. In process memory only:
// empty at start, no expiry by time, at most `maxSize` entries and
// `maxBytes` of lists (a gigabyte's list is megabytes, so the count alone
// would let a thousand large files pin gigabytes); when full, a new entry
// replaces the least recently stored or read ones. A list larger than the
// whole budget is not kept.
//
// The key is the content hash alone: a hit answers whatever size a request
// declares. Cached results are shared and never changed after they are
// stored.
//
// Thread-safety: every method may be called from any thread; one mutex
// guards the map (a hit writes its access time, so reads take it too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/string_map.h"
#include "delta/cdc.h"

namespace fernlow::sync {

class CDCCache {
 public:
  using Entry = std::shared_ptr<const delta::CDCResult>;

  static constexpr size_t kDefaultMaxBytes = size_t{32} << 20;

  explicit CDCCache(size_t maxSize = 1000, size_t maxBytes = kDefaultMaxBytes)
      : maxSize_(maxSize), maxBytes_(maxBytes) {}

  // The cached list of the content, refreshed as recently used; null when
  // absent.
  Entry Get(std::string_view hash) EXCLUDES(mu_);
  // Stores or replaces the list of the content. Storing a new hash into a
  // full cache first removes the entry used least recently.
  void Set(std::string_view hash, Entry result) EXCLUDES(mu_);

  size_t Size() const EXCLUDES(mu_);
  // The memory the kept lists take, as the budget counts it.
  size_t Bytes() const EXCLUDES(mu_);

  // What one list costs the budget: its chunks and their hash texts.
  static size_t CostOf(const delta::CDCResult& result);

 private:
  struct Slot {
    Entry result;
    // When the entry was last stored or read, as a count of those events:
    // a clock could give two entries the same time.
    uint64_t accessedAt = 0;
    size_t bytes = 0;
  };

  void EvictOldest() REQUIRES(mu_);  // the cache is not empty

  const size_t maxSize_;
  const size_t maxBytes_;
  mutable Mutex mu_;
  StringMap<Slot> cache_ GUARDED_BY(mu_);
  uint64_t ticks_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace fernlow::sync
