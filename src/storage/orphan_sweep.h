// OrphanSweep: one pass over the content store after start-up that removes
// the blobs nothing refers to. A save stores its blob before it commits the
// row that refers to it, so a process killed (or a machine that lost power)
// between the two leaves a blob behind that no clean-up will ever name;
// this pass finds such blobs by listing the store.
//
// Which blobs it judges: only those written before the sweep was made (at
// start-up, before anything is served) less a margin. The stores report the
// latest moment each write can have happened by this machine's clock, so a
// blob stored by this process, an upload's between its put and its row
// above all, is never judged. The margin allows for the wall clock being
// set back meanwhile; should the sweep find it set back by more, it stops.
//
// How it removes: each old blob is first looked up without the lock
// (BlobRefs::IsReferenced), so the many that are referenced keep no upload
// waiting; each that looks like an orphan goes through
// BlobRefs::CleanupOrphanedBlob, which decides again under its exclusive
// lock: an upload that is making a row refer to the same content keeps it.
// After every batch of look-ups it pauses, so its queries never crowd out
// those of the requests.
//
// Logs: "[storage-gc] orphan sweep: checked N blobs, removed M" once at the
// end (with " (stopped before the end)" when it did not get through the
// store), and one line per failure: a listing that fails, a look-up that
// fails (the sweep then stops: the next start tries again), a removal that
// fails (logged by BlobRefs; the sweep goes on). It never ends the process.
//
// Thread-safety: Start and Stop are called from one thread (start-up and
// shutdown); the sweep runs on a thread of its own. Run is that thread's
// work, for a caller that wants it on a thread of its choosing (tests).
// RequestStop may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "storage/blob_refs.h"
#include "storage/storage_backend.h"

namespace fernlow::storage {

struct OrphanSweepOptions {
  std::chrono::milliseconds margin = std::chrono::milliseconds(100);
  // Reference look-ups between two pauses, and the pause.
  int batchSize = 100;
  std::chrono::milliseconds pause = std::chrono::milliseconds(50);
  // This machine's wall clock; empty: the system's.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

struct SweepCounts {
  int64_t checked = 0;  // blobs the listing handed over
  int64_t removed = 0;
  bool complete = false;  // the whole store was listed and judged
};

class OrphanSweep {
 public:
  // Takes this moment as the start of the process: make it before anything
  // can store a blob. `storage` and `refs` must outlive the sweep.
  OrphanSweep(StorageBackend& storage, BlobRefs& refs, OrphanSweepOptions options = {});
  ~OrphanSweep() { Stop(); }
  OrphanSweep(const OrphanSweep&) = delete;
  OrphanSweep& operator=(const OrphanSweep&) = delete;

  // Runs the sweep on its own thread; only the first call does anything.
  void Start();
  // Asks the sweep to end after the blob at hand (at once when it pauses),
  // without waiting for it.
  void RequestStop() EXCLUDES(mu_);
  // RequestStop, then waits for the sweep's thread.
  void Stop() EXCLUDES(mu_);
  // The sweep itself, on the calling thread, with its log lines.
  SweepCounts Run() EXCLUDES(mu_);

 private:
  // Judges one listed blob; false when the sweep must end.
  bool Judge(const StoredBlob& blob, SweepCounts& counts) EXCLUDES(mu_);
  bool StopRequested() EXCLUDES(mu_);
  // Waits out the pause; false when a stop came meanwhile.
  bool Pause() EXCLUDES(mu_);
  // Whether the wall clock has gone back by more than the margin since
  // the sweep was made (which would make fresh blobs look old).
  bool ClockSetBack() const;

  StorageBackend& storage_;
  BlobRefs& refs_;
  const OrphanSweepOptions options_;
  const std::chrono::system_clock::time_point madeAt_;
  const std::chrono::steady_clock::time_point madeAtSteady_;
  int lookUpsSincePause_ = 0;  // the sweeping thread's

  Mutex mu_;
  CondVar wake_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  bool started_ = false;  // Start's and Stop's thread only
  std::thread thread_;
};

}  // namespace fernlow::storage
