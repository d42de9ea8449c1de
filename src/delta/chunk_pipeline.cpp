/*
 * Streams a content through a fixed set of reusable segments, so that it is cut into chunks and
 * hashed without being held whole. The calling thread fills segments and hashes them, while a
 * second thread runs the cut function between those two steps. Segments travel from the free list
 * to the cut queue, the hash queue and back, under one mutex and one condition variable. A segment
 * taken off a queue belongs to the thread that took it, so its bytes are touched without the lock.
 */
#include "delta/chunk_pipeline.h"

#include <string_view>
#include <thread>

#include "base/check.h"

namespace fernlow::delta {

ChunkPipeline::ChunkPipeline(size_t segmentSize, size_t segmentCount)
    : segmentSize_(segmentSize), segmentCount_(segmentCount < 3 ? 3 : segmentCount) {}

ContentSegment* ChunkPipeline::TakeFree() {
  if (free_.empty()) {
    if (segments_.size() == segmentCount_) return nullptr;
    // Allocated on demand: a small content needs one.
    auto segment = std::make_unique<ContentSegment>();
    segment->Data.reset(new char[segmentSize_]);
    segment->Capacity = segmentSize_;
    segments_.push_back(std::move(segment));
    free_.push_back(segments_.back().get());
  }
  ContentSegment* segment = free_.front();
  free_.pop_front();
  segment->Size = 0;
  segment->Last = false;
  segment->Ends.clear();
  return segment;
}

// Reads until the segment is full, since a source may deliver less than asked. Only a read of zero
// bytes sets Last, so a content that exactly fills one segment is followed by an empty one with
// Last set.
Status ChunkPipeline::Fill(ByteSource& source, ContentSegment& segment) {
  while (segment.Size < segment.Capacity) {
    auto n = source.Read(segment.Data.get() + segment.Size, segment.Capacity - segment.Size);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) {
      segment.Last = true;
      break;
    }
    segment.Size += *n;
  }
  return {};
}

bool ChunkPipeline::CanRead(bool readAll) const {
  return !readAll && (!free_.empty() || segments_.size() < segmentCount_);
}

void ChunkPipeline::HandOver(Queue ChunkPipeline::* queue, ContentSegment* segment) {
  {
    MutexLock lock(mu_);
    (this->*queue).push_back(segment);
  }
  changed_.NotifyAll();
}

void ChunkPipeline::Hash(const ContentSegment& segment) {
  size_t start = 0;
  for (size_t end : segment.Ends) {
    FERNLOW_DCHECK(start <= end && end <= segment.Size);  // the cut function's ends increase
    sha_.Update(std::string_view(segment.Data.get() + start, end - start));
    hashes_.push_back(sha_.FinishHex());
    start = end;
  }
  // Bytes after the last end belong to a chunk still open; the hash state carries them into the
  // next segment, so segments must arrive here in content order.
  if (start < segment.Size) sha_.Update(std::string_view(segment.Data.get() + start, segment.Size - start));
}

void ChunkPipeline::CutLoop(const CutFunction& cut) {
  for (;;) {
    ContentSegment* segment = nullptr;
    {
      MutexLock lock(mu_);
      while (!stop_ && toCut_.empty()) changed_.Wait(mu_);
      if (stop_) return;
      segment = toCut_.front();
      toCut_.pop_front();
    }
    cut(*segment);
    // Once handed on, the segment may be hashed and reused at any moment.
    const bool last = segment->Last;
    HandOver(&ChunkPipeline::toHash_, segment);
    if (last) return;
  }
}

Result<std::vector<std::string>> ChunkPipeline::Run(ByteSource& source, const CutFunction& cut) {
  hashes_.clear();
  ContentSegment* first = nullptr;
  {
    MutexLock lock(mu_);
    stop_ = false;
    toCut_.clear();
    toHash_.clear();
    free_.clear();
    // Rebuilt from the owning list, because a run that failed may have left segments in any queue.
    for (auto& segment : segments_) free_.push_back(segment.get());
    first = TakeFree();
  }
  if (auto filled = Fill(source, *first); !filled) return Fail(std::move(filled.error()));
  if (first->Last) {
    // A starting thread costs more than cutting one segment.
    cut(*first);
    Hash(*first);
    MutexLock lock(mu_);
    free_.push_back(first);
    return std::move(hashes_);
  }

  HandOver(&ChunkPipeline::toCut_, first);
  std::thread cutter([&] { CutLoop(cut); });
  auto stopCutter = [&] {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    changed_.NotifyAll();
    cutter.join();
  };

  // This thread reads and hashes. Reading comes first while the cutter
  // has less than two segments waiting, so it never runs dry; otherwise
  // finished segments are hashed and go back to the pool.
  bool readAll = false;
  for (;;) {
    ContentSegment* toRead = nullptr;
    ContentSegment* toHash = nullptr;
    {
      MutexLock lock(mu_);
      while (!CanRead(readAll) && toHash_.empty()) changed_.Wait(mu_);
      // With two segments waiting to be cut and one to hash, hashing goes first; with nothing to
      // hash, reading goes on. If reading is impossible, the wait above ensures that there is a
      // segment to hash.
      if (CanRead(readAll) && (toCut_.size() < 2 || toHash_.empty())) {
        toRead = TakeFree();
      } else {
        toHash = toHash_.front();
        toHash_.pop_front();
      }
    }
    if (toRead != nullptr) {
      if (auto filled = Fill(source, *toRead); !filled) {
        // The cutter must be joined before returning, as it uses the caller's cut function by
        // reference.
        stopCutter();
        return Fail(std::move(filled.error()));
      }
      readAll = toRead->Last;
      HandOver(&ChunkPipeline::toCut_, toRead);
      continue;
    }
    Hash(*toHash);
    const bool last = toHash->Last;
    HandOver(&ChunkPipeline::free_, toHash);
    if (last) break;
  }
  // The cutter has left its loop by itself after handing over the last segment, so no stop is
  // needed.
  cutter.join();
  return std::move(hashes_);
}

}  // namespace fernlow::delta
