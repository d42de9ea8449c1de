// CDCCache: recently computed chunk lists, by content hash, so that asking
// again for the chunk list of the same content (a diff, an upload, another
// device) does not read and cut the blob again. In process memory only:
// empty at start, no expiry by time, at most `maxSize` entries; when full, a
// new entry replaces the least recently stored or read one.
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

  explicit CDCCache(size_t maxSize = 1000) : maxSize_(maxSize) {}

  // The cached list of the content, refreshed as recently used; null when
  // absent.
  Entry Get(std::string_view hash) EXCLUDES(mu_);
  // Stores or replaces the list of the content. Storing a new hash into a
  // full cache first removes the entry used least recently.
  void Set(std::string_view hash, Entry result) EXCLUDES(mu_);

  size_t Size() const EXCLUDES(mu_);

 private:
  struct Slot {
    Entry result;
    // When the entry was last stored or read, as a count of those events:
    // a clock could give two entries the same time.
    uint64_t accessedAt = 0;
  };

  const size_t maxSize_;
  mutable Mutex mu_;
  StringMap<Slot> cache_ GUARDED_BY(mu_);
  uint64_t ticks_ GUARDED_BY(mu_) = 0;
};

}  // namespace fernlow::sync
