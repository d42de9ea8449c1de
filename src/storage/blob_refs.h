// BlobRefs: who may delete a blob. Blobs are shared by every file row,
// version row and trash entry that carries their hash. A blob is removed
// only when none refers to it, and the decision and the removal run under
// an exclusive lock, while every step that makes a row refer to a stored
// blob (after checking the blob is there) holds the same lock shared. So a
// removal can never hit content that a concurrent upload of the same bytes
// is about to reference. The lock is held for a few statements only, never
// while contents stream.
//
// Which rows refer to a hash is the metadata store's knowledge, not this
// layer's: BlobRefs is given a reference check when it is made and asks it
// under the exclusive lock.
//
// Thread-safety: safe from any thread; the lock is its only state. A thread
// holding removals off (HoldRemovals, ReferenceStoredContent's `write`)
// must not call CleanupOrphanedBlob before it lets go: it would wait for
// itself.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "storage/storage_backend.h"

namespace fernlow::storage {

class BlobRefs {
 public:
  // True while anything refers to the hash. An error counts as "referenced":
  // any doubt keeps the blob. It may be called from several threads at
  // once (IsReferenced takes no lock).
  using ReferenceCheck = std::function<Result<bool>(std::string_view hash)>;
  // While it is held, no blob is removed. The caller keeps it beyond the
  // function that takes it, where the thread-safety analysis cannot follow,
  // so it is a plain guard outside the analysis (the lock guards the
  // store's blobs, no member).
  class Hold {
   public:
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { Release(); }
    // Lets removals go on before the hold goes out of scope.
    void Release() NO_THREAD_SAFETY_ANALYSIS {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->UnlockShared();
    }

   private:
    friend class BlobRefs;
    explicit Hold(SharedMutex& lock) : lock_(&lock) { lock.LockShared(); }
    SharedMutex* lock_;
  };

  // `storage` must outlive this object.
  BlobRefs(StorageBackend& storage, ReferenceCheck isReferenced)
      : storage_(storage), isReferenced_(std::move(isReferenced)) {}

  // Holds every removal off until the hold is released or destroyed. Take
  // it before checking that a blob is stored and let go once the row that
  // refers to it is written.
  [[nodiscard]] Hold HoldRemovals() { return Hold(lock_); }

  // Runs `write`, which makes a row refer to the stored content `hash`,
  // while no blob can be removed, after checking the store still holds it.
  // For code that stores content and writes file rows itself. Errors: the
  // store's, NotFound "content <hash> is not stored", or `write`'s.
  Status ReferenceStoredContent(std::string_view hash, const std::function<Status()>& write);

  // Removes the blob when nothing refers to the hash any more, and answers
  // whether it did. A failed removal is logged; a failed check keeps the
  // blob.
  bool CleanupOrphanedBlob(std::string_view hash) EXCLUDES(lock_);

  // The reference check as it answers now, without the lock: an answer
  // that may change at once (a purge may drop the last reference, an
  // upload may be about to make one), so it never decides a removal. It
  // lets a caller that looks at many blobs, nearly all of them referenced,
  // take the lock only for the few that may be orphans.
  Result<bool> IsReferenced(std::string_view hash) const { return isReferenced_(hash); }

 private:
  StorageBackend& storage_;
  ReferenceCheck isReferenced_;
  // Shared: making a row refer to a stored blob. Exclusive: deciding a
  // blob is orphaned and removing it.
  SharedMutex lock_;
};

}  // namespace fernlow::storage
