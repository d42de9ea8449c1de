// Contents and sources for the delta tests: seeded random bytes, a source
// whose reads return pieces of random sizes, and one that fails part way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "base/byte_source.h"

namespace fernlow::testing {

inline std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
  }
  return out;
}

// Reads return between 1 and `maxPiece` bytes, whatever was asked for.
class RandomPieceSource : public ByteSource {
 public:
  RandomPieceSource(std::string data, size_t maxPiece, uint64_t seed)
      : data_(std::move(data)), maxPiece_(std::max<size_t>(maxPiece, 1)), random_(seed) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t piece = std::uniform_int_distribution<size_t>(1, maxPiece_)(random_);
    const size_t n = std::min({size, piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t maxPiece_;
  std::mt19937_64 random_;
  size_t pos_ = 0;
};

// Reads through another source and fails where that one would report the
// end.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    auto n = inner_->Read(buffer, size);
    if (n && *n == 0) return Fail(InternalError("disk on fire"));
    return n;
  }

 private:
  std::unique_ptr<ByteSource> inner_;
};

}  // namespace fernlow::testing
