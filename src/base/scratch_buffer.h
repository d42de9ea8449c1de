// A megabyte of memory for copying file and socket data, kept per thread.
// Fresh memory of this size costs a page fault for every 4 KiB on first
// touch, and on a busy server those faults cost more than the copies; so a
// thread hands its buffer back when done and takes the same one next time.
// A second lease while the first is out gets a buffer of its own.
#pragma once

#include <cstddef>
#include <memory>

namespace fernlow {

class ScratchBuffer {
 public:
  static constexpr size_t kBytes = 1 << 20;

  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  char* Data() const { return buffer_.get(); }
  static constexpr size_t Size() { return kBytes; }

 private:
  std::unique_ptr<char[]> buffer_;
};

}  // namespace fernlow
