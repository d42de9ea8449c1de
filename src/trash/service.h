// The trash service: the rules behind the trash endpoints and the purge
// scheduler. Users list the entries they may use, restore one (the file or
// folder is written back) or purge one early; expired entries of all users
// are purged in one go.
//
// Who may use a file's entry — list it, restore it, purge it — is decided
// from the folder it was deleted from (MayUse): its owner always; the
// file's owner and the user who deleted it only while they may still edit
// that folder. So nobody gets back through the trash a content he could
// not read when it was deleted, and a collaborator whose role went gets
// nothing of the folder. When the folder is gone, only its owner may
// restore, into his own personal space (the file is then his).
//
// A file comes back under its own ID (a new one only if that is taken),
// at its version and with its versions, which stayed with the entry.
// Restore is exclusive: the row is created, its "create" event written
// (metadata {"restored_from": the entry's ID}), the entry removed and the
// audit entry ("trash.restore") written in one transaction that first
// reads the entry again, so of two restores of one entry exactly one
// succeeds and the other finds it gone; a restored file's event is
// broadcast after the commit. The restored file refers to its
// blob under the blob-reference lock, after checking the blob is still
// stored.
//
// Purging removes an entry, with a file's entry the versions that stayed
// with it, and writes its audit entry ("trash.purge") in one transaction;
// afterwards each content they named goes through the orphan clean-up,
// which deletes the blob when nothing refers to it. An audit entry that
// cannot be written is logged and does not stop the change.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own and relies on the database and on BlobRefs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "model/actor.h"
#include "model/change_notifier.h"
#include "model/event.h"
#include "model/file.h"
#include "model/folder.h"
#include "model/trash.h"
#include "storage/blob_refs.h"
#include "store/access.h"
#include "store/database.h"
#include "store/folder_repo.h"
#include "store/trash_repo.h"
#include "trash/scheduler.h"
#include "trash/trash_entries.h"

namespace fernlow::trash {

// Clears the cached hash of a folder and its ancestors: in the server
// hashtree::MerkleService::InvalidateFolder, in tests a recorder.
using InvalidateFolderHash = std::function<void(std::string_view folderID)>;

// The steps of the trash's use cases, as a failure names them (AtStage)
// for the replies that tell them apart.
enum class Step {
  Entry = 1,       // reading the entry: NotFound when absent or gone meanwhile
  Metadata,        // decoding a stored entry's metadata: not its type's layout
  MetadataFields,  // a field the restore needs is empty
  Row,             // writing the row back (name taken, folder gone, content gone, ...)
  EntryRemoval,    // removing the restored entry; the row was taken back
};

// A restored entry: the entry as it was, and the row made from it (a File
// for a file entry, a Folder for any other).
struct RestoreOutcome {
  model::TrashItem Entry;
  std::optional<model::File> File;
  std::optional<model::Folder> Folder;
  std::optional<model::SyncEvent> Event;  // the restore's "create", as stored
};

class Service final : public Purger {
 public:
  // `db`, `blobRefs` and the notifier must outlive the service;
  // `invalidate` may be empty (no folder hashes to keep), `notifier` null
  // (restores go to the event log only).
  Service(store::Database& db, storage::BlobRefs& blobRefs, InvalidateFolderHash invalidate,
          model::ChangeNotifier* notifier = nullptr);

  // Hands `visit` each entry the user may use, newest first, as it reads
  // them a page at a time (a long trash is never held whole). Errors: the
  // read's.
  Status EachUsable(std::string_view userID, const std::function<void(const model::TrashItem&)>& visit);

  // Writes the entry's file or folder back and removes the entry, as one
  // change, for `userID`. A file whose path is taken gets its " (restored)"
  // name once. On success the folder hashes above the new row are cleared.
  // Errors: at Step::Entry the entry's read (NotFound when absent or gone
  // meanwhile); Forbidden when it is not his to use or he may not edit
  // where it lands; the rest, at the step they stopped (Metadata,
  // MetadataFields, Row, EntryRemoval), as Internal (NoSpace for a full
  // disk): a stored entry that cannot come back is the server's fault.
  Result<RestoreOutcome> Restore(std::string_view itemID, const model::Actor& actor);

  // Removes an entry the user may use and returns it; its content and its
  // versions' are collected when nothing else refers to them. Errors: at
  // Step::Entry the entry's read (NotFound when absent), Forbidden (not his
  // to use), NotFound when it went meanwhile, anything else from the
  // removal.
  Result<model::TrashItem> Purge(std::string_view itemID, std::string_view userID);

  // Removes every expired entry of every user, collects the contents they
  // named, and returns how many entries went.
  Result<int64_t> PurgeExpired() override;

 private:
  Result<RestoreOutcome> RestoreFile(const model::TrashItem& entry, const FileEntryMetadata& meta,
                                     const model::Actor& actor);
  Result<RestoreOutcome> RestoreFolder(const model::TrashItem& entry, std::string_view userID);
  void CollectContents(const std::vector<std::string>& hashes);
  // Whether the user may use the entry (see above); `folderRoles` caches
  // the editor checks of one listing by folder.
  bool MayUse(const model::TrashItem& entry, std::string_view userID,
              std::unordered_map<std::string, bool>* folderRoles = nullptr);
  void Invalidate(std::string_view folderID) const;

  store::Database& db_;
  storage::BlobRefs& blobRefs_;
  InvalidateFolderHash invalidate_;
  model::ChangeNotifier* notifier_;
  store::TrashRepo trash_;
  store::FolderRepo folders_;
  store::Access access_;
};

}  // namespace fernlow::trash
