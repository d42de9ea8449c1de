#include "base/scratch_buffer.h"

#include <vector>

#include "base/mutex.h"

namespace fernlow {

namespace {

struct Kept {
  Mutex mu;
  std::vector<std::unique_ptr<char[]>> buffers GUARDED_BY(mu);
};

Kept& TheKept() {
  static Kept* kept = new Kept;  // never destroyed: leases may end during exit
  return *kept;
}

std::unique_ptr<char[]> Take() {
  Kept& kept = TheKept();
  {
    MutexLock lock(kept.mu);
    if (!kept.buffers.empty()) {
      auto buffer = std::move(kept.buffers.back());
      kept.buffers.pop_back();
      return buffer;
    }
  }
  return std::make_unique_for_overwrite<char[]>(ScratchBuffer::kBytes);
}

}  // namespace

ScratchBuffer::ScratchBuffer() : buffer_(Take()) {}

ScratchBuffer::~ScratchBuffer() {
  Kept& kept = TheKept();
  MutexLock lock(kept.mu);
  // The most recently used buffer is the one most likely still resident.
  if (kept.buffers.size() < kKept) kept.buffers.push_back(std::move(buffer_));
}

size_t ScratchBuffer::KeptForTest() {
  Kept& kept = TheKept();
  MutexLock lock(kept.mu);
  return kept.buffers.size();
}

}  // namespace fernlow
