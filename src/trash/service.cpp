#include "trash/service.h"

#include <set>
#include <string>
#include <utility>

#include "base/time.h"
#include "model/enums.h"
#include "store/file_repo.h"
#include "trash/restored_copy.h"
#include "trash/trash_entries.h"

namespace fernlow::trash {

namespace {

std::unexpected<RestoreError> Refuse(RestoreFailure failure, Error cause) {
  return std::unexpected(RestoreError{failure, std::move(cause)});
}

// Inside a restore's transaction: the entry must still be there. It is
// gone when a concurrent restore or purge took it first.
std::optional<RestoreError> CheckEntryStillThere(store::TrashRepo& trash, std::string_view entryID) {
  auto still = trash.GetByID(entryID);
  if (still) return std::nullopt;
  RestoreFailure failure = still.error().IsNotFound() ? RestoreFailure::NotFound : RestoreFailure::RestoreFailed;
  return RestoreError{failure, WrapError("read trash item", still.error())};
}

// The restore of a file entry as one transaction: the entry is read again,
// the file row created (under its " (restored)" name when the path is
// taken), the entry removed. Any failure leaves both as they were.
RestoreResult WriteRestoredFile(store::Database& db, const model::TrashItem& entry, const FileEntryMetadata& meta,
                                const std::string& folderID) {
  auto tx = db.Begin();
  if (!tx) return Refuse(RestoreFailure::RestoreFailed, WrapError("begin", tx.error()));
  store::TrashRepo trash(*tx);
  store::FileRepo files(*tx);
  if (auto gone = CheckEntryStillThere(trash, entry.ID)) return std::unexpected(std::move(*gone));

  std::string name = meta.Name;
  std::string path = meta.Path;
  if (files.GetByPath(path, folderID)) {
    RestoredCopy copy = RestoredCopyOf(name, path);
    name = std::move(copy.Name);
    path = std::move(copy.Path);
  }
  auto file = files.Create(name, path, meta.Hash, meta.Size, meta.OwnerID, folderID);
  if (!file) return Refuse(RestoreFailure::RestoreFailed, WrapError("create file", file.error()));
  if (auto st = trash.Delete(entry.ID); !st) {
    return Refuse(RestoreFailure::EntryNotRemoved, WrapError("delete trash item", st.error()));
  }
  if (auto st = tx->Commit(); !st) return Refuse(RestoreFailure::RestoreFailed, WrapError("commit", st.error()));
  return RestoreOutcome{.Entry = entry, .File = std::move(*file), .Folder = std::nullopt};
}

// The same for a folder entry: a space when the metadata names a space
// type, else a plain folder under its parent, in no space; never renamed.
RestoreResult WriteRestoredFolder(store::Database& db, const model::TrashItem& entry,
                                  const FolderEntryMetadata& meta) {
  auto tx = db.Begin();
  if (!tx) return Refuse(RestoreFailure::RestoreFailed, WrapError("begin", tx.error()));
  store::TrashRepo trash(*tx);
  store::FolderRepo folders(*tx);
  if (auto gone = CheckEntryStillThere(trash, entry.ID)) return std::unexpected(std::move(*gone));

  auto folder = meta.SpaceType.empty()
                    ? folders.Create(meta.Name, meta.Path, meta.OwnerID, meta.ParentID, std::nullopt)
                    : folders.CreateSpace(meta.Name, meta.Path, meta.OwnerID, meta.SpaceType, meta.Restricted);
  if (!folder) return Refuse(RestoreFailure::RestoreFailed, WrapError("create folder", folder.error()));
  if (auto st = trash.Delete(entry.ID); !st) {
    return Refuse(RestoreFailure::EntryNotRemoved, WrapError("delete trash item", st.error()));
  }
  if (auto st = tx->Commit(); !st) return Refuse(RestoreFailure::RestoreFailed, WrapError("commit", st.error()));
  return RestoreOutcome{.Entry = entry, .File = std::nullopt, .Folder = std::move(*folder)};
}

}  // namespace

Service::Service(store::Database& db, storage::BlobRefs& blobRefs, InvalidateFolderHash invalidate)
    : db_(db), blobRefs_(blobRefs), invalidate_(std::move(invalidate)), trash_(db), folders_(db), access_(db) {}

Result<std::vector<model::TrashItem>> Service::List(std::string_view userID) { return trash_.ListByUser(userID); }

RestoreResult Service::Restore(std::string_view itemID, std::string_view userID) {
  auto entry = trash_.GetByID(itemID);
  if (!entry) return Refuse(RestoreFailure::NotFound, WrapError("read trash item", entry.error()));
  if (entry->DeletedBy != userID) {
    return Refuse(RestoreFailure::NotAuthorized, ForbiddenError("trash item " + entry->ID + " is another user's"));
  }
  if (entry->OriginalType == model::TrashTypeFile) return RestoreFile(*entry, userID);
  return RestoreFolder(*entry, userID);
}

RestoreResult Service::RestoreFile(const model::TrashItem& entry, std::string_view userID) {
  auto meta = DecodeFileEntryMetadata(entry.Metadata);
  if (!meta) return Refuse(RestoreFailure::CorruptedMetadata, meta.error());
  if (!meta->Complete()) {
    return Refuse(RestoreFailure::IncompleteMetadata, InvalidError("file metadata lacks a required field"));
  }

  // Back into its folder; when the folder went with the file (deleted
  // folders take their files into the trash), into the owner's personal
  // space at the same path. The role check applies either way; the owner
  // holds his own space.
  std::string folderID;
  if (auto folder = folders_.GetByID(meta->FolderID)) {
    folderID = folder->ID;
  } else if (folder.error().IsNotFound()) {
    auto space = folders_.GetPersonalSpace(meta->OwnerID);
    if (!space) {
      return Refuse(RestoreFailure::RestoreFailed, WrapError("folder is gone; personal space", space.error()));
    }
    folderID = space->ID;
  } else {
    return Refuse(RestoreFailure::RestoreFailed, WrapError("read folder", folder.error()));
  }
  if (!access_.HasFolderPermission(folderID, userID, model::RoleEditor)) {
    return Refuse(RestoreFailure::NotAuthorized, ForbiddenError("no editor role on folder " + folderID));
  }

  // From the check that the blob is stored to the commit of the row that
  // refers to it, no clean-up may remove the blob.
  std::optional<RestoreResult> written;
  Status referenced = blobRefs_.ReferenceStoredContent(meta->Hash, [&]() -> Status {
    written = WriteRestoredFile(db_, entry, *meta, folderID);
    return {};
  });
  if (!written) {
    return Refuse(RestoreFailure::RestoreFailed,
                  referenced ? InternalError("content check did not run") : WrapError("content", referenced.error()));
  }
  if (*written) Invalidate(folderID);
  return std::move(*written);
}

RestoreResult Service::RestoreFolder(const model::TrashItem& entry, std::string_view userID) {
  auto meta = DecodeFolderEntryMetadata(entry.Metadata);
  if (!meta) return Refuse(RestoreFailure::CorruptedMetadata, meta.error());
  if (!meta->Complete()) {
    return Refuse(RestoreFailure::IncompleteMetadata, InvalidError("folder metadata lacks a required field"));
  }
  // A top-level folder or a space lands under nobody's folder; a subfolder
  // needs the editor role on its parent.
  if (meta->ParentID && !access_.HasFolderPermission(*meta->ParentID, userID, model::RoleEditor)) {
    return Refuse(RestoreFailure::NotAuthorized, ForbiddenError("no editor role on folder " + *meta->ParentID));
  }
  RestoreResult written = WriteRestoredFolder(db_, entry, *meta);
  if (written) Invalidate(written->Folder->ParentID ? *written->Folder->ParentID : written->Folder->ID);
  return written;
}

Result<model::TrashItem> Service::Purge(std::string_view itemID, std::string_view userID) {
  // Read and removal in one transaction: of two purges of one entry, the
  // second finds it gone.
  auto tx = db_.Begin();
  if (!tx) return Fail(InternalError("purge trash item: begin: " + tx.error().message));
  store::TrashRepo trash(*tx);
  auto entry = trash.GetByID(itemID);
  if (!entry) return Fail(NotFoundError("read trash item: " + entry.error().message));
  if (entry->DeletedBy != userID) return Fail(ForbiddenError("trash item " + entry->ID + " is another user's"));
  if (auto st = trash.Delete(entry->ID); !st) {
    return Fail(InternalError("delete trash item: " + st.error().message));
  }
  if (auto st = tx->Commit(); !st) return Fail(InternalError("purge trash item: commit: " + st.error().message));
  if (auto hash = EntryContentHash(*entry)) CollectContents({std::move(*hash)});
  return std::move(*entry);
}

Result<int64_t> Service::PurgeExpired() {
  auto purged = trash_.PurgeExpiredEntries(Timestamp::Now());
  if (!purged) return Fail(std::move(purged.error()));
  CollectContents(purged->Hashes);
  return purged->Count;
}

void Service::CollectContents(const std::vector<std::string>& hashes) {
  // The clean-up checks every reference under its exclusive lock; a
  // content named by several removed entries is checked once.
  for (const std::string& hash : std::set<std::string>(hashes.begin(), hashes.end())) {
    blobRefs_.CleanupOrphanedBlob(hash);
  }
}

void Service::Invalidate(std::string_view folderID) const {
  if (invalidate_) invalidate_(folderID);
}

}  // namespace fernlow::trash
