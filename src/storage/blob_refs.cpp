/*
 * Runs a row's write under the shared side of one lock, a blob's check and removal under the
 * exclusive side, so they never overlap.
 */
#include "storage/blob_refs.h"

#include <string>

#include "base/log.h"

namespace fernlow::storage {

Status BlobRefs::ReferenceStoredContent(std::string_view hash, const std::function<Status()>& write) {
  Hold hold = HoldRemovals();
  auto stored = storage_.Exists(hash);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(NotFoundError("content " + std::string(hash) + " is not stored"));
  // `hold` lasts until `write` returns, so a waiting removal checks references only afterwards.
  return write();
}

bool BlobRefs::CleanupOrphanedBlob(std::string_view hash) {
  WriterLock exclusive(lock_);
  auto referenced = isReferenced_(hash);
  // Error first: a failed check has no answer to dereference.
  if (!referenced || *referenced) return false;
  if (auto st = storage_.Delete(hash); !st) {
    Logf("[storage-gc] failed to delete orphaned blob {}: {}", hash, st.error().message);
    return false;
  }
  return true;
}

}  // namespace fernlow::storage
