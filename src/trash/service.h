// The trash service: the rules behind the trash endpoints and the purge
// scheduler. Owners list their entries, restore one (the file or folder is
// written back as a new row) or purge one early; expired entries of all
// users are purged in one go.
//
// Restore is exclusive: the row is created and the entry removed in one
// transaction that first reads the entry again, so of two restores of one
// entry exactly one succeeds and the other finds it gone. The restoring
// user needs the editor role where the row lands. A file whose folder was
// deleted with it lands in its owner's personal space, at the same path.
// The restored file refers to its blob under the blob-reference lock,
// after checking the blob is still stored, so no concurrent clean-up can
// remove the content it is about to refer to.
//
// Purging removes entries only; afterwards each content a removed file
// entry named goes through the orphan clean-up, which deletes the blob
// when no file, version or trash entry refers to it any more.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own and relies on the database and on BlobRefs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/file.h"
#include "model/folder.h"
#include "model/trash.h"
#include "storage/blob_refs.h"
#include "store/access.h"
#include "store/database.h"
#include "store/folder_repo.h"
#include "store/trash_repo.h"
#include "trash/scheduler.h"

namespace fernlow::trash {

// Clears the cached hash of a folder and its ancestors; the folder hash tree
// lives in a package above this one.
using InvalidateFolderHash = std::function<void(std::string_view folderID)>;

// Why a restore did not happen. Each reason has a reply of its own.
enum class RestoreFailure {
  NotFound,            // no such entry, or it could not be read, or it went meanwhile
  NotAuthorized,       // another user's entry, or no editor role where it would land
  CorruptedMetadata,   // the metadata is not the layout of the entry's type
  IncompleteMetadata,  // a field the restore needs is empty
  RestoreFailed,       // the row could not be written (name taken, folder gone, content gone, ...)
  EntryNotRemoved,     // the entry could not be removed; the row was taken back
};

struct RestoreError {
  RestoreFailure Failure;
  Error Cause;
};

// A restored entry: the entry as it was, and the row made from it (a File
// for a file entry, a Folder for any other).
struct RestoreOutcome {
  model::TrashItem Entry;
  std::optional<model::File> File;
  std::optional<model::Folder> Folder;
};

using RestoreResult = std::expected<RestoreOutcome, RestoreError>;

class Service final : public Purger {
 public:
  // `db` and `blobRefs` must outlive the service; `invalidate` may be
  // empty (no folder hashes to keep).
  Service(store::Database& db, storage::BlobRefs& blobRefs, InvalidateFolderHash invalidate);

  // The user's entries, newest first.
  Result<std::vector<model::TrashItem>> List(std::string_view userID);

  // Writes the entry's file or folder back and removes the entry, as one
  // change. A file whose path is taken gets its " (restored)" name once.
  // On success the folder hashes above the new row are cleared.
  RestoreResult Restore(std::string_view itemID, std::string_view userID);

  // Removes one of the user's entries and returns it; its content is
  // collected when nothing else refers to it. Errors: NotFound (absent or
  // unreadable), Forbidden (another user's), anything else from the
  // removal.
  Result<model::TrashItem> Purge(std::string_view itemID, std::string_view userID);

  // Removes every expired entry of every user, collects the contents they
  // named, and returns how many entries went.
  Result<int64_t> PurgeExpired() override;

 private:
  RestoreResult RestoreFile(const model::TrashItem& entry, std::string_view userID);
  RestoreResult RestoreFolder(const model::TrashItem& entry, std::string_view userID);
  void CollectContents(const std::vector<std::string>& hashes);
  void Invalidate(std::string_view folderID) const;

  store::Database& db_;
  storage::BlobRefs& blobRefs_;
  InvalidateFolderHash invalidate_;
  store::TrashRepo trash_;
  store::FolderRepo folders_;
  store::Access access_;
};

}  // namespace fernlow::trash
