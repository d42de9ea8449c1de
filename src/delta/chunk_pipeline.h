// Runs a content through a cutter and a hasher at the same time. The
// content is read in segments from a fixed pool; a second thread finds the
// chunk ends in each segment (the cut function) while the caller's thread
// reads the next segments and hashes the chunks of those already cut, so
// that reading, cutting and hashing overlap and the work is split about
// evenly between two cores. A content that fits one segment is cut and
// hashed on the caller's thread alone. The source is only ever read on the
// caller's thread. Memory is the pool, whatever the content's size.
// A pipeline serves one Run at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "base/result.h"

namespace fernlow::delta {

struct ContentSegment {
  std::unique_ptr<char[]> Data;
  size_t Capacity = 0;
  size_t Size = 0;
  bool Last = false;  // the content ends with this segment
  // Where chunks end in Data, increasing; set by the cut function. Bytes
  // after the last end belong to a chunk that goes on in the next segment.
  // The last segment's final end closes the content's last chunk.
  std::vector<size_t> Ends;
};

class ChunkPipeline {
 public:
  using CutFunction = std::function<void(ContentSegment&)>;

  ChunkPipeline(size_t segmentSize, size_t segmentCount);

  // Reads the source to its end, calls `cut` once for each segment in
  // content order (on the second thread, or on this one for a single
  // segment) and returns the SHA-256 of every chunk, in order. A read
  // error is returned as it is, once the second thread has stopped.
  Result<std::vector<std::string>> Run(ByteSource& source, const CutFunction& cut);

 private:
  using Queue = std::deque<ContentSegment*>;

  ContentSegment* TakeFree() REQUIRES(mu_);
  // Whether the reading side may take a segment to fill.
  bool CanRead(bool readAll) const REQUIRES(mu_);
  Status Fill(ByteSource& source, ContentSegment& segment);
  // Puts the segment on one of the queues below and wakes the other thread.
  void HandOver(Queue ChunkPipeline::* queue, ContentSegment* segment) EXCLUDES(mu_);
  void Hash(const ContentSegment& segment);
  void CutLoop(const CutFunction& cut) EXCLUDES(mu_);

  const size_t segmentSize_;
  const size_t segmentCount_;
  std::vector<std::unique_ptr<ContentSegment>> segments_;  // every one allocated so far

  Mutex mu_;
  CondVar changed_;
  Queue free_ GUARDED_BY(mu_);
  Queue toCut_ GUARDED_BY(mu_);
  Queue toHash_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;

  // The caller's thread only.
  Sha256 sha_;
  std::vector<std::string> hashes_;
};

}  // namespace fernlow::delta
