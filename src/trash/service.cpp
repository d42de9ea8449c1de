#include "trash/service.h"

#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "model/audit.h"
#include "model/enums.h"
#include "model/event_metadata.h"
#include "store/audit_writer.h"
#include "store/event_repo.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"
#include "store/vocabulary.h"
#include "trash/restored_copy.h"
#include "trash/trash_entries.h"

namespace fernlow::trash {

namespace {

// A restore that passed the checks and still cannot bring the entry back
// fails through the server's own fault: the stored entry, the content or
// the database. Its kind says so (a full disk keeps its own), its stage
// where it stopped.
Error Unrestorable(Step step, Error cause) {
  if (!cause.IsNoSpace()) cause.kind = ErrorKind::Internal;
  return AtStage(step, std::move(cause));
}

// The audit entry of a restore or purge, on the change's transaction. The
// detail names the entry as it was, before any " (restored)" rename.
void RecordAudit(store::Querier& q, std::string_view userID, model::AuditAction action, const model::TrashItem& entry,
                 std::string_view verb) {
  store::RecordAudit(
      q, model::AuditLog{
             .UserID = std::string(userID),
             .Action = action,
             .Resource = entry.OriginalID,
             .Detail = std::string(verb) + " " + std::string(model::ToText(entry.OriginalType)) + ": " + entry.Name,
         });
}

// A restore's writes as one transaction: the entry is read again (it is
// gone when a concurrent restore or purge took it first), `write` makes
// the row, the entry is removed and the restore audited for `userID`. Any
// failure leaves all as it was.
Result<RestoreOutcome> RestoreInOneTransaction(store::Database& db, const model::TrashItem& entry,
                                               std::string_view userID,
                                               const std::function<Result<RestoreOutcome>(store::Querier&)>& write) {
  return db.Write([&](store::Querier& q) -> Result<RestoreOutcome> {
    store::TrashRepo trash(q);
    if (auto still = trash.GetByID(entry.ID); !still) {
      Error cause = WrapError("read trash item", still.error());
      return Fail(cause.IsNotFound() ? AtStage(Step::Entry, std::move(cause)) : Unrestorable(Step::Row, cause));
    }
    auto outcome = write(q);
    if (!outcome) return Fail(Unrestorable(Step::Row, outcome.error()));
    if (auto st = trash.Delete(entry.ID); !st) {
      return Fail(Unrestorable(Step::EntryRemoval, WrapError("delete trash item", st.error())));
    }
    RecordAudit(q, userID, model::AuditAction::TrashRestore, entry, "restored");
    return outcome;
  });
}

// A file entry's row: under its " (restored)" name when the path is taken;
// under its own ID and version unless that ID lives again.
Result<RestoreOutcome> WriteRestoredFile(store::Database& db, const model::TrashItem& entry,
                                         const FileEntryMetadata& meta, const std::string& folderID,
                                         const std::string& ownerID, std::string_view userID) {
  return RestoreInOneTransaction(db, entry, userID, [&](store::Querier& q) -> Result<RestoreOutcome> {
    store::FileRepo files(q);
    std::string name = meta.Name;
    std::string path = meta.Path;
    if (files.GetByPath(path, folderID)) {
      RestoredCopy copy = RestoredCopyOf(name, path);
      name = std::move(copy.Name);
      path = std::move(copy.Path);
    }
    // The versions stayed under the original ID; a file that lives under
    // it again (restored from an older entry) keeps them, and this one
    // starts afresh.
    const bool idFree = !files.GetByID(entry.OriginalID).has_value();
    const int64_t version = idFree && meta.Version > 0 ? meta.Version : 1;
    auto file = idFree ? files.CreateAs(entry.OriginalID, name, path, meta.Hash, meta.Size, version, ownerID, folderID)
                       : files.Create(name, path, meta.Hash, meta.Size, ownerID, folderID);
    if (!file) return Fail(WrapError("create file", file.error()));
    // Back in the log as a creation, naming the entry it came from.
    model::SyncEvent event{.FileID = file->ID,
                           .FolderID = folderID,
                           .UserID = std::string(userID),
                           .Action = model::EventAction::Create,
                           .Path = file->Path,
                           .Metadata = model::FileRestoredMetadata(entry.ID)};
    auto stored = store::EventRepo(q).Create(event);
    if (!stored) return Fail(WrapError("record file create event", stored.error()));
    return RestoreOutcome{
        .Entry = entry, .File = std::move(*file), .Folder = std::nullopt, .Event = std::move(*stored)};
  });
}

// A folder entry's row: a space when the metadata names a space type, else
// a plain folder under its parent, in no space; never renamed.
Result<RestoreOutcome> WriteRestoredFolder(store::Database& db, const model::TrashItem& entry,
                                           const FolderEntryMetadata& meta, std::string_view userID) {
  return RestoreInOneTransaction(db, entry, userID, [&](store::Querier& q) -> Result<RestoreOutcome> {
    if (!meta.SpaceType) return Fail(WrapError("create folder", store::OutsideVocabulary<model::SpaceType>()));
    store::FolderRepo folders(q);
    auto folder = *meta.SpaceType == model::SpaceType::None
                      ? folders.Create(meta.Name, meta.Path, meta.OwnerID, meta.ParentID, std::nullopt)
                      : folders.CreateSpace(meta.Name, meta.Path, meta.OwnerID, *meta.SpaceType, meta.Restricted);
    if (!folder) return Fail(WrapError("create folder", folder.error()));
    model::SyncEvent event{.FolderID = folder->ID,
                           .UserID = std::string(userID),
                           .Action = model::EventAction::Create,
                           .Path = folder->Path,
                           .Metadata = model::FolderCreatedMetadata(folder->ID, folder->ParentID, entry.ID)};
    auto stored = store::EventRepo(q).Create(event);
    if (!stored) return Fail(WrapError("record folder create event", stored.error()));
    return RestoreOutcome{
        .Entry = entry, .File = std::nullopt, .Folder = std::move(*folder), .Event = std::move(*stored)};
  });
}

}  // namespace

Service::Service(store::Database& db, storage::BlobRefs& blobRefs, InvalidateFolderHash invalidate,
                 model::ChangeNotifier* notifier)
    : db_(db),
      blobRefs_(blobRefs),
      invalidate_(std::move(invalidate)),
      notifier_(notifier),
      trash_(db),
      folders_(db),
      access_(db) {}

Status Service::EachUsable(std::string_view userID, const std::function<void(const model::TrashItem&)>& visit) {
  constexpr int64_t kPageRows = 256;
  std::unordered_map<std::string, bool> folderRoles;
  return trash_.EachConcerning(userID, kPageRows, [&](std::vector<model::TrashItem>& page) {
    for (const model::TrashItem& entry : page) {
      if (MayUse(entry, userID, &folderRoles)) visit(entry);
    }
  });
}

bool Service::MayUse(const model::TrashItem& entry, std::string_view userID,
                     std::unordered_map<std::string, bool>* folderRoles) {
  auto meta = entry.OriginalType == model::TrashType::File ? DecodeFileEntryMetadata(entry.Metadata)
                                                           : Result<FileEntryMetadata>(Fail(InvalidError("folder")));
  // Folder entries, and metadata that cannot tell where the file was, stay
  // with the user they are filed under (the restore then says what is
  // wrong with them).
  if (!meta || meta->FolderID.empty()) return entry.DeletedBy == userID;
  if (meta->FolderOwnerID.empty()) {
    // Entries from before the folder's owner was recorded: the folder as
    // it is now, or, when it is gone, the user they are filed under.
    auto folder = folders_.GetByID(meta->FolderID);
    if (!folder) return entry.DeletedBy == userID;
    if (folder->OwnerID == userID) return true;
  } else if (meta->FolderOwnerID == userID) {
    return true;
  }
  if (userID != entry.DeletedBy && userID != meta->DeletedByUser) return false;
  // The file's owner or its deleter, while he may still edit the folder (a
  // folder that is gone gives nobody a role).
  if (folderRoles != nullptr) {
    if (auto known = folderRoles->find(meta->FolderID); known != folderRoles->end()) return known->second;
  }
  bool editor = access_.HasFolderPermission(meta->FolderID, userID, model::Role::Editor);
  if (folderRoles != nullptr) folderRoles->emplace(meta->FolderID, editor);
  return editor;
}

Result<RestoreOutcome> Service::Restore(std::string_view itemID, const model::Actor& actor) {
  const std::string& userID = actor.UserID;
  auto entry = trash_.GetByID(itemID);
  if (!entry) return Fail(AtStage(Step::Entry, WrapError("read trash item", entry.error())));
  if (!MayUse(*entry, userID)) return Fail(ForbiddenError("trash item " + entry->ID + " is not the user's"));
  if (entry->OriginalType != model::TrashType::File) return RestoreFolder(*entry, userID);
  auto meta = DecodeFileEntryMetadata(entry->Metadata);
  if (!meta) return Fail(Unrestorable(Step::Metadata, meta.error()));
  if (!meta->Complete()) {
    return Fail(Unrestorable(Step::MetadataFields, InternalError("file metadata lacks a required field")));
  }
  return RestoreFile(*entry, *meta, actor);
}

Result<RestoreOutcome> Service::RestoreFile(const model::TrashItem& entry, const FileEntryMetadata& meta,
                                            const model::Actor& actor) {
  const std::string& userID = actor.UserID;
  // Back into its folder. When the folder went with the file (deleted
  // folders take their files into the trash), only the folder's owner may
  // restore (MayUse let nobody else through), into his personal space at
  // the same path, and the file is his; entries from before the folder's
  // owner was recorded go to the file owner's space as they always did.
  std::string folderID;
  std::string ownerID = meta.OwnerID;
  if (auto folder = folders_.GetByID(meta.FolderID)) {
    folderID = folder->ID;
    if (!access_.HasFolderPermission(folderID, userID, model::Role::Editor)) {
      return Fail(ForbiddenError("no editor role on folder " + folderID));
    }
  } else if (folder.error().IsNotFound()) {
    if (!meta.FolderOwnerID.empty()) ownerID = meta.FolderOwnerID;
    auto space = folders_.GetPersonalSpace(ownerID);
    if (!space) return Fail(Unrestorable(Step::Row, WrapError("folder is gone; personal space", space.error())));
    folderID = space->ID;
  } else {
    return Fail(Unrestorable(Step::Row, WrapError("read folder", folder.error())));
  }

  // From the check that the blob is stored to the commit of the row that
  // refers to it, no clean-up may remove the blob.
  std::optional<Result<RestoreOutcome>> written;
  Status referenced = blobRefs_.ReferenceStoredContent(meta.Hash, [&]() -> Status {
    written = WriteRestoredFile(db_, entry, meta, folderID, ownerID, userID);
    return {};
  });
  if (!written) {
    return Fail(Unrestorable(
        Step::Row, referenced ? InternalError("content check did not run") : WrapError("content", referenced.error())));
  }
  if (*written) {
    Invalidate(folderID);
    if (notifier_ != nullptr && (*written)->Event)
      notifier_->BroadcastFileChange(*(*written)->Event, folderID, actor.DeviceID);
  }
  return std::move(*written);
}

Result<RestoreOutcome> Service::RestoreFolder(const model::TrashItem& entry, std::string_view userID) {
  auto meta = DecodeFolderEntryMetadata(entry.Metadata);
  if (!meta) return Fail(Unrestorable(Step::Metadata, meta.error()));
  if (!meta->Complete()) {
    return Fail(Unrestorable(Step::MetadataFields, InternalError("folder metadata lacks a required field")));
  }
  // A top-level folder or a space lands under nobody's folder; a subfolder
  // needs the editor role on its parent.
  if (meta->ParentID && !access_.HasFolderPermission(*meta->ParentID, userID, model::Role::Editor)) {
    return Fail(ForbiddenError("no editor role on folder " + *meta->ParentID));
  }
  auto written = WriteRestoredFolder(db_, entry, *meta, userID);
  if (written) Invalidate(written->Folder->ParentID ? *written->Folder->ParentID : written->Folder->ID);
  return written;
}

namespace {

// Inside a purge's transaction: the versions of the purged file entries go
// too, unless the file lives again under its ID; their contents join the
// ones to collect.
Status DropVersionsOf(store::Querier& q, store::PurgedEntries& purged) {
  if (purged.FileIDs.empty()) return {};
  auto hashes = store::FileVersionRepo(q).DeleteOfGoneFiles(purged.FileIDs);
  if (!hashes) return Fail(WrapError("delete versions", hashes.error()));
  purged.Hashes.insert(purged.Hashes.end(), hashes->begin(), hashes->end());
  return {};
}

}  // namespace

Result<model::TrashItem> Service::Purge(std::string_view itemID, std::string_view userID) {
  auto entry = trash_.GetByID(itemID);
  if (!entry) return Fail(AtStage(Step::Entry, WrapError("read trash item", entry.error())));
  if (!MayUse(*entry, userID)) return Fail(ForbiddenError("trash item " + entry->ID + " is not the user's"));
  // Removal, its versions and its audit entry in one transaction: of two
  // purges of one entry, the second finds it gone.
  auto purged = db_.Write([&](store::Querier& q) -> Result<store::PurgedEntries> {
    store::TrashRepo trash(q);
    auto removed = trash.DeleteEntry(entry->ID);
    if (!removed) return Fail(InternalError("delete trash item: " + removed.error().message));
    if (removed->Count == 0) return Fail(NotFoundError("trash item " + entry->ID + " is gone"));
    if (auto st = DropVersionsOf(q, *removed); !st) return Fail(st.error());
    RecordAudit(q, userID, model::AuditAction::TrashPurge, *entry, "purged");
    return removed;
  });
  if (!purged) return Fail(std::move(purged.error()));
  CollectContents(purged->Hashes);
  return std::move(*entry);
}

Result<int64_t> Service::PurgeExpired() {
  auto purged = db_.Write([&](store::Querier& q) -> Result<store::PurgedEntries> {
    store::TrashRepo trash(q);
    auto removed = trash.PurgeExpiredEntries(Timestamp::Now());
    if (!removed) return Fail(std::move(removed.error()));
    if (auto st = DropVersionsOf(q, *removed); !st) return Fail(st.error());
    return removed;
  });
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
