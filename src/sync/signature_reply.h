// The reply body of a block-signature request, written while the content is
// read: {"block_size","file_size","signatures":[…]} with one signature per
// block, produced block by block as the connection pulls the reply. A
// content of millions of blocks never becomes one string in memory.
//
// The file size leads the reply, so it must be known before the first
// block: it is the blob's length as the store reports it. A content that
// ends early or runs long, or a read that fails, ends the reply with a read
// error: the connection is then cut rather than finished, and the client
// sees an incomplete reply, never a wrong one.
//
// One reader at a time, like every ByteSource.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_source.h"
#include "delta/signature.h"

namespace fernlow::sync {

class SignatureJsonSource : public ByteSource {
 public:
  // `content` holds `fileSize` bytes; `blockSize` is already effective.
  SignatureJsonSource(std::unique_ptr<ByteSource> content, int64_t fileSize, int64_t blockSize);

  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  // Appends the next piece of the reply to pending_; false at the end.
  Result<bool> Produce();

  std::unique_ptr<ByteSource> content_;
  delta::SignatureReader reader_;
  int64_t fileSize_;
  std::string pending_;
  size_t pendingOffset_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace fernlow::sync
