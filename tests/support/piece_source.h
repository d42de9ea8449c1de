// A request body the way a socket hands it over: in pieces of at most `step`
// bytes, some of them shorter, with or without a declared length (a
// Content-Length). Shared by the multipart tests and the multipart fuzz
// target, which needs nothing else of the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_source.h"

namespace fernlow::testing {

class PieceSource : public ByteSource {
 public:
  explicit PieceSource(std::string data, size_t step = 7, bool declared = false)
      : data_(std::move(data)), step_(std::max<size_t>(step, 1)), declared_(declared) {}

  std::optional<uint64_t> Length() const override {
    return declared_ ? std::optional<uint64_t>(data_.size()) : std::nullopt;
  }
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t uneven = pos_ % 5 < step_ ? step_ - pos_ % 5 : 1;
    const size_t n = std::min({size, data_.size() - pos_, uneven});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  bool declared_;
  size_t pos_ = 0;
};

}  // namespace fernlow::testing
