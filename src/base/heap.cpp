#include "base/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace fernlow {

namespace {

// Only blocks up to this size are kept in a thread's cache: the many small
// strings and nodes of a request, where the cache pays. Larger ones go back
// to the shared arenas, where other threads reuse them.
constexpr std::string_view kThreadCacheTunable = "glibc.malloc.tcache_max";
constexpr std::string_view kThreadCacheMaxBytes = "256";

void BoundThreadCaches(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");  // NOLINT(concurrency-mt-unsafe): no other thread yet
  std::string tunables = current != nullptr ? current : "";
  // Already set (by us, before the exec, or by the operator): keep it.
  if (tunables.find(kThreadCacheTunable) != std::string::npos) return;
  if (!tunables.empty()) tunables.push_back(':');
  tunables.append(kThreadCacheTunable).append("=").append(kThreadCacheMaxBytes);
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;  // NOLINT(concurrency-mt-unsafe): as above
  execv("/proc/self/exe", argv);
  // Still here: the exec failed, and the program runs with glibc's caches.
}

}  // namespace

void TuneHeap(char** argv) {
  BoundThreadCaches(argv);
  // Upload parts and chunks are held in buffers of megabytes on many
  // threads; a fixed mmap threshold returns each to the system when freed
  // instead of letting the arenas keep them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  // A few shared arenas instead of one per thread: each arena keeps what a
  // large reply (a long listing) once took, at the cost of some contention
  // on allocation, which the handlers barely feel.
  mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): as above
}

void ReleaseFreeHeap() { malloc_trim(0); }

}  // namespace fernlow
