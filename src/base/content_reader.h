// ContentReader: one stored content, named but not yet read, that can be
// measured and read whole or from one byte range, each read a stream of its
// own. A download asks only for what its reply needs: a HEAD or a 304 only
// the length (or not even that), a range request the length and then that
// range, a plain request the whole stream, whose length comes with it.
//
// Errors: each call's own, as the store behind it gives them (NotFound for
// a content that is not there), possibly wrapped by whoever made the reader.
//
// Thread-safety: one caller at a time; the streams it hands out are
// independent of it and may outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/byte_source.h"
#include "base/result.h"

namespace fernlow {

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // The content's length in bytes, without reading it.
  virtual Result<uint64_t> Size() = 0;
  // The whole content; the stream's Length() is its size.
  virtual Result<std::unique_ptr<ByteSource>> ReadAll() = 0;
  // `length` bytes from `offset`, a range the caller has checked against
  // Size() (length at least 1); the stream's Length() is `length`.
  virtual Result<std::unique_ptr<ByteSource>> ReadRange(uint64_t offset, uint64_t length) = 0;
};

}  // namespace fernlow
