#include "delta/signature.h"

#include <zlib.h>

#include <utility>

#include "base/hex.h"

namespace fernlow::delta {

int64_t EffectiveBlockSize(int64_t requested) { return requested < 1 ? kDefaultBlockSize : requested; }

uint32_t Adler32(std::string_view block) {
  // zlib's version defers the modulus over runs of 5552 bytes, where the
  // sums cannot overflow 32 bits, and is several times faster than a
  // byte-by-byte reduction.
  const uLong start = adler32_z(0, nullptr, 0);
  return static_cast<uint32_t>(
      adler32_z(start, reinterpret_cast<const Bytef*>(block.data()), static_cast<z_size_t>(block.size())));
}

SignatureReader::SignatureReader(ByteSource& source, int64_t blockSize)
    : source_(source), blockSize_(EffectiveBlockSize(blockSize)) {}

Result<std::optional<BlockSignature>> SignatureReader::Next() {
  if (ended_) return std::nullopt;
  // The buffer is sized on first use, so a reader that is never read costs
  // nothing, and is kept for every later block.
  block_.resize(static_cast<size_t>(blockSize_));
  size_t filled = 0;
  while (filled < block_.size()) {
    auto n = source_.Read(block_.data() + filled, block_.size() - filled);
    if (!n) {
      ended_ = true;
      return Fail(n.error());
    }
    if (*n == 0) {
      ended_ = true;
      break;
    }
    filled += *n;
  }
  if (filled == 0) return std::nullopt;
  const std::string_view bytes(block_.data(), filled);
  fileSize_ += static_cast<int64_t>(filled);
  return BlockSignature{index_++, Adler32(bytes), Sha256Hex(bytes)};
}

Result<FileSignature> ComputeSignatures(ByteSource& reader, int64_t blockSize) {
  SignatureReader signatures(reader, blockSize);
  FileSignature out{signatures.BlockSize(), 0, {}};
  for (;;) {
    auto next = signatures.Next();
    if (!next) return Fail(std::move(next.error()));
    if (!*next) break;
    out.Signatures.push_back(std::move(**next));
  }
  out.FileSize = signatures.FileSize();
  return out;
}

}  // namespace fernlow::delta
