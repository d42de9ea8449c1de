// Trash entries: the description of a deleted file that the trash keeps for
// 30 days, so that its owner can restore it. The entry holds no content: the
// blob stays in the content store, under the hash written in the entry's
// metadata, for as long as an entry refers to it (the sync service's blob
// clean-up looks for that hash before removing a blob).
//
// Metadata of a file entry, a JSON object with its keys in this order:
//   {"deleted_by_user":…,"folder_id":…,"folder_owner_id":…,"hash":…,"name":…,
//    "owner_id":…,"path":…,"size":…,"version":…}
// "folder_owner_id" and "version" came later: entries written before them
// lack them (who may see such an entry is then decided from the folder as
// it is now, and the restored file starts again at version 1).
// Metadata of a folder entry (nothing here writes one, restore reads it):
//   {"name":…,"path":…,"owner_id":…,"parent_id":… or null,"space_type":…,"restricted":…}
// Both are read back the way request bodies are: first JSON value only,
// keys matched exactly, else ignoring letter case, unknown keys ignored.
//
// Thread-safety: free functions over a TrashRepo; as safe as its Querier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "model/enums.h"
#include "model/file.h"
#include "model/trash.h"
#include "store/trash_repo.h"

namespace fernlow::trash {

inline constexpr int kTrashRetentionDays = 30;

// Puts a file being deleted into the trash. The entry is filed under the
// file's owner (`deleted_by`), while its metadata names `deletedBy`, the
// user who deleted it, and `folderOwnerID`, the owner of the folder it was
// deleted from: who may still see the entry is decided from those (see
// trash::Service::MayUse). Expires 30 calendar days from now. The only
// failure is the insert's; callers write the entry in the transaction that
// deletes the file, so a failure keeps the file.
Result<model::TrashItem> MoveFileToTrash(store::TrashRepo& trashRepo, const model::File& file,
                                         std::string_view deletedBy, std::string_view folderOwnerID);

// The metadata text of a file entry (layout above).
std::string FileTrashMetadata(const model::File& file, std::string_view deletedBy, std::string_view folderOwnerID);

// A file entry's metadata as read back.
struct FileEntryMetadata {
  std::string DeletedByUser;
  std::string FolderID;
  std::string FolderOwnerID;  // empty in entries written before it was kept
  std::string Hash;
  std::string Name;
  std::string OwnerID;
  std::string Path;
  int64_t Size = 0;
  int64_t Version = 0;  // 0 in entries written before it was kept

  // Everything a restore needs is there (a size of 0 is a real size).
  bool Complete() const;
};

// A folder entry's metadata as read back.
struct FolderEntryMetadata {
  std::string Name;
  std::string Path;
  std::string OwnerID;
  std::optional<std::string> ParentID;  // absent for a top-level folder or a space
  // Other than None: the entry is a space. Nullopt for a text outside the
  // vocabulary, which the restore refuses as the database refuses such a
  // row.
  std::optional<model::SpaceType> SpaceType = model::SpaceType::None;
  bool Restricted = false;

  bool Complete() const;
};

// Invalid when the text is not such an object (not JSON, another kind of
// value, a member of the wrong kind); JSON null reads as all-empty.
Result<FileEntryMetadata> DecodeFileEntryMetadata(std::string_view metadata);
Result<FolderEntryMetadata> DecodeFolderEntryMetadata(std::string_view metadata);

// The content a file entry keeps alive; nullopt for a folder entry or
// metadata that names none.
std::optional<std::string> EntryContentHash(const model::TrashItem& item);

// When an entry made at `madeAt` expires: the local date moved forward by 30
// days with the local clock time kept (so across a change of daylight saving
// the interval is 30 days plus or minus the shift), in the local zone.
Timestamp TrashExpiry(const Timestamp& madeAt);

}  // namespace fernlow::trash
