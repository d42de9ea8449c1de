/*
 * Walks the stored blobs once and has those that are both old and unreferenced removed. Run drives
 * the listing and hands each blob to Judge, whose false ends it; Judge tests age first, then
 * references, and paces itself through Pause. RequestStop sets a flag under the mutex, which Judge
 * reads before each blob and Pause while it waits.
 */
#include "storage/orphan_sweep.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace fernlow::storage {

namespace {

OrphanSweepOptions WithDefaults(OrphanSweepOptions options) {
  if (!options.wallClock) options.wallClock = [] { return std::chrono::system_clock::now(); };
  options.batchSize = std::max(options.batchSize, 1);
  return options;
}

}  // namespace

// options_ is declared ahead of madeAt_, so WithDefaults has supplied a clock by the time madeAt_
// calls it; an empty std::function would throw.
OrphanSweep::OrphanSweep(StorageBackend& storage, BlobRefs& refs, OrphanSweepOptions options)
    : storage_(storage),
      refs_(refs),
      options_(WithDefaults(std::move(options))),
      madeAt_(options_.wallClock()),
      madeAtSteady_(std::chrono::steady_clock::now()) {}

void OrphanSweep::Start() {
  if (std::exchange(started_, true)) return;
  thread_ = std::thread([this] { (void)Run(); });
}

void OrphanSweep::RequestStop() {
  {
    MutexLock lock(mu_);
    stopRequested_ = true;
  }
  wake_.NotifyAll();
}

void OrphanSweep::Stop() {
  RequestStop();
  started_ = true;  // a sweep stopped before it began never begins
  if (thread_.joinable()) thread_.join();
}

SweepCounts OrphanSweep::Run() {
  SweepCounts counts;
  bool ended = false;  // by a stop or a failure, before the listing's end
  auto listed = storage_.ListBlobs([&](const StoredBlob& blob) {
    ended = !Judge(blob, counts);
    return !ended;
  });
  if (!listed) Logf("[storage-gc] orphan sweep: listing the stored blobs failed: {}", listed.error().message);
  counts.complete = listed.has_value() && !ended;
  Logf("[storage-gc] orphan sweep: checked {} blobs, removed {}{}", counts.checked, counts.removed,
       counts.complete ? "" : " (stopped before the end)");
  return counts;
}

bool OrphanSweep::Judge(const StoredBlob& blob, SweepCounts& counts) {
  if (StopRequested()) return false;
  ++counts.checked;
  if (blob.modified >= madeAt_ - options_.margin) return true;  // this process's, or may be
  if (ClockSetBack()) {
    LogLine("[storage-gc] orphan sweep: the clock was set back since start-up; blobs cannot be told apart by age");
    return false;
  }
  auto referenced = refs_.IsReferenced(blob.hash);
  if (!referenced) {
    Logf("[storage-gc] orphan sweep: cannot look up the references of blob {}: {}", blob.hash,
         referenced.error().message);
    return false;
  }
  if (!*referenced && refs_.CleanupOrphanedBlob(blob.hash)) ++counts.removed;
  // With a batch size of 100, the 100th look-up resets the count and pauses. Blobs spared by their
  // age return earlier and cost no pause.
  if (++lookUpsSincePause_ < options_.batchSize) return true;
  lookUpsSincePause_ = 0;
  return Pause();
}

bool OrphanSweep::StopRequested() {
  MutexLock lock(mu_);
  return stopRequested_;
}

bool OrphanSweep::Pause() {
  const auto until = std::chrono::steady_clock::now() + options_.pause;
  MutexLock lock(mu_);
  // The deadline is fixed beforehand, so a spurious wake-up neither ends the pause early nor
  // lengthens it.
  while (!stopRequested_ && wake_.WaitUntil(mu_, until)) {
  }
  return !stopRequested_;
}

bool OrphanSweep::ClockSetBack() const {
  const auto byWall = options_.wallClock() - madeAt_;
  const auto bySteady = std::chrono::steady_clock::now() - madeAtSteady_;
  // With a margin of 100 ms and 10 s gone by the steady clock, 9.95 s by the wall clock passes,
  // while 9.8 s counts as set back.
  return byWall < bySteady - options_.margin;
}

}  // namespace fernlow::storage
