// ChunkBitmap: one flag per chunk of an upload, kept as bits, that are set
// and never cleared (an upload that starts over gets a new bitmap). No
// memory is taken until the first flag is set, so an upload that declares
// many chunks costs nothing per chunk before one arrives, and one bit per
// chunk after (100,000 chunks in 12.5 KiB).
//
// Thread-safety: a plain value; copies are independent, and whoever shares
// one guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fernlow::sync {

class ChunkBitmap {
 public:
  ChunkBitmap() = default;
  // `size` flags, all clear.
  explicit ChunkBitmap(size_t size) : size_(size) {}

  size_t Size() const { return size_; }
  // How many flags are set.
  size_t Count() const { return count_; }
  bool All() const { return count_ == size_; }

  // Index below Size().
  bool operator[](size_t i) const { return !words_.empty() && (words_[i / kBits] >> (i % kBits) & 1) != 0; }
  // Index below Size(); setting a set flag changes nothing.
  void Set(size_t i) {
    if (words_.empty()) words_.assign((size_ + kBits - 1) / kBits, 0);
    uint64_t& word = words_[i / kBits];
    const uint64_t bit = uint64_t{1} << (i % kBits);
    if ((word & bit) == 0) ++count_;
    word |= bit;
  }

  // The heap memory the flags take: what the declared chunk count costs.
  size_t HeapBytes() const { return words_.capacity() * sizeof(uint64_t); }

 private:
  static constexpr size_t kBits = 64;

  size_t size_ = 0;
  size_t count_ = 0;
  std::vector<uint64_t> words_;  // empty until a flag is set
};

}  // namespace fernlow::sync
