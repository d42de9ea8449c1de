/*
 * Leasing empties the thread's single cache slot, or allocates when it is empty.
 */
#include "base/scratch_buffer.h"

#include <utility>

namespace fernlow {

namespace {

thread_local std::unique_ptr<char[]> cached;

}  // namespace

ScratchBuffer::ScratchBuffer()
    : buffer_(cached ? std::exchange(cached, nullptr) : std::make_unique_for_overwrite<char[]>(kBytes)) {}

ScratchBuffer::~ScratchBuffer() {
  // With nested leases, the first buffer returned fills the slot and the other is freed.
  if (!cached) cached = std::move(buffer_);
}

}  // namespace fernlow
