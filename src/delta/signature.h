// Block signatures of a content: the content cut into fixed-size blocks, each
// described by its Adler-32 checksum and its SHA-256 digest, so that a client
// holding an older copy can tell which blocks it already has. The content is
// streamed through one reused block buffer, whatever its size.
// Free functions are thread-safe; a SignatureReader belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"

namespace fernlow::delta {

struct BlockSignature {
  int64_t Index = 0;
  uint32_t Weak = 0;   // Adler-32 of the block
  std::string Strong;  // SHA-256 of the block, lower-case hexadecimal
};

inline constexpr int64_t kDefaultBlockSize = 4096;
// Callers refuse larger requests: the block buffer is allocated at the size
// asked for.
inline constexpr int64_t kMaxBlockSize = 1 << 20;

// The block size used for a requested one: anything below 1 means the default.
int64_t EffectiveBlockSize(int64_t requested);

// The Adler-32 checksum of RFC 1950 (sums starting at 1 and 0, modulus 65521,
// result (b << 16) | a), computed afresh over the given bytes.
uint32_t Adler32(std::string_view block);

// Reads a content block by block and hands out one signature at a time, so a
// reply can be written while the content is still being read.
class SignatureReader {
 public:
  // `blockSize` goes through EffectiveBlockSize; the source must outlive
  // the reader.
  SignatureReader(ByteSource& source, int64_t blockSize);

  // The next block's signature; nothing once the content has ended; an error
  // when the source fails (the reader is then finished too).
  Result<std::optional<BlockSignature>> Next();

  int64_t BlockSize() const { return blockSize_; }
  // Content bytes read so far.
  int64_t FileSize() const { return fileSize_; }

 private:
  ByteSource& source_;
  int64_t blockSize_;
  std::string block_;
  int64_t fileSize_ = 0;
  int64_t index_ = 0;
  bool ended_ = false;
};

struct FileSignature {
  int64_t BlockSize = 0;
  int64_t FileSize = 0;
  std::vector<BlockSignature> Signatures;
};

// Every signature of the content at once, for small contents and tests.
Result<FileSignature> ComputeSignatures(ByteSource& reader, int64_t blockSize);

}  // namespace fernlow::delta
