/*
 * Turns block signatures into JSON text a piece at a time. Read hands out bytes from pending_ and
 * calls Produce only once that buffer is used up; Produce adds the opening, up to 256 signatures,
 * or the closing. started_ and finished_ keep the opening and the closing to one time each.
 */
#include "sync/signature_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace fernlow::sync {

namespace {

// Signatures written per refill: enough to make each pull worth its call,
// few enough to keep the buffer small.
constexpr int kSignaturesPerPiece = 256;

}  // namespace

SignatureJsonSource::SignatureJsonSource(std::unique_ptr<ByteSource> content, int64_t fileSize, int64_t blockSize)
    : content_(std::move(content)), reader_(*content_, blockSize), fileSize_(fileSize) {}

Result<bool> SignatureJsonSource::Produce() {
  if (finished_) return false;
  if (!started_) {
    started_ = true;
    fmt::format_to(std::back_inserter(pending_), R"({{"block_size":{},"file_size":{},"signatures":)",
                   reader_.BlockSize(), fileSize_);
    // An empty file yields "signatures":null, so the end of the reply closes no bracket for it.
    if (fileSize_ == 0) {
      pending_ += "null";
    } else {
      pending_ += '[';
    }
  }
  for (int i = 0; i < kSignaturesPerPiece; ++i) {
    auto next = reader_.Next();
    if (!next) return Fail(next.error());
    if (!*next) {
      if (reader_.FileSize() != fileSize_) {
        return Fail(
            InternalError(fmt::format("content holds {} bytes, {} were announced", reader_.FileSize(), fileSize_)));
      }
      if (fileSize_ != 0) pending_ += ']';
      pending_ += "}\n";
      finished_ = true;
      return true;
    }
    // Checked before the signature is appended, so a content announced as 0 bytes cannot put one
    // after the null.
    if (reader_.FileSize() > fileSize_) {
      return Fail(InternalError(fmt::format("content runs past the {} bytes announced", fileSize_)));
    }
    const delta::BlockSignature& s = **next;
    fmt::format_to(std::back_inserter(pending_), R"({}{{"index":{},"weak":{},"strong":"{}"}})", s.Index == 0 ? "" : ",",
                   s.Index, s.Weak, s.Strong);
  }
  return true;
}

Result<size_t> SignatureJsonSource::Read(char* buffer, size_t size) {
  while (pendingOffset_ == pending_.size()) {
    pending_.clear();
    pendingOffset_ = 0;
    auto produced = Produce();
    if (!produced) return Fail(produced.error());
    if (!*produced) return 0;
  }
  // A small buffer drains the piece over several calls: 25 pending bytes read 10 at a time come
  // out as 10, 10 and 5.
  size_t n = std::min(size, pending_.size() - pendingOffset_);
  std::memcpy(buffer, pending_.data() + pendingOffset_, n);
  pendingOffset_ += n;
  return n;
}

}  // namespace fernlow::sync
