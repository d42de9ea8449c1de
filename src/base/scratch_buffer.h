// A megabyte of memory for copying file and socket data. Fresh memory of
// this size costs a page fault for every 4 KiB on first touch, and on a
// busy server those faults cost more than the copies; so a buffer handed
// back is kept for the next lease. At most kKept buffers are kept, shared
// by all threads: what the busiest moment took beyond that goes back to
// the system, so the memory they hold stays bounded however many threads
// once copied something.
//
// Thread-safety: leases may be taken and dropped on any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace fernlow {

class ScratchBuffer {
 public:
  static constexpr size_t kBytes = 1 << 20;
  static constexpr size_t kKept = 16;

  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  char* Data() const { return buffer_.get(); }
  static constexpr size_t Size() { return kBytes; }

  // Buffers kept for the next leases (for tests).
  static size_t KeptForTest();

 private:
  std::unique_ptr<char[]> buffer_;
};

}  // namespace fernlow
