// Trash entries: the description of a deleted file that the trash keeps for
// 30 days, so that its owner can restore it. The entry holds no content: the
// blob stays in the content store, under the hash written in the entry's
// metadata, for as long as an entry refers to it (the sync service's blob
// clean-up looks for that hash before removing a blob).
//
// Metadata of a file entry, a JSON object with its keys in this order:
//   {"deleted_by_user":…,"folder_id":…,"hash":…,"name":…,"owner_id":…,"path":…,"size":…}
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
#include "model/file.h"
#include "model/trash.h"
#include "store/trash_repo.h"

namespace fernlow::trash {

inline constexpr int kTrashRetentionDays = 30;

// Puts a file being deleted into the trash. The entry belongs to the file's
// owner (who sees it in his trash), while its metadata names `deletedBy`,
// the user who deleted it. Expires 30 calendar days from now. The only
// failure is the insert's; callers log it and go on deleting. On success,
// the stored entry (its ID lets a caller take it back out when the deletion
// it announces fails after all).
Result<model::TrashItem> MoveFileToTrash(store::TrashRepo& trashRepo, const model::File& file,
                                         std::string_view deletedBy);

// The metadata text of a file entry (layout above).
std::string FileTrashMetadata(const model::File& file, std::string_view deletedBy);

// A file entry's metadata as read back.
struct FileEntryMetadata {
  std::string DeletedByUser;
  std::string FolderID;
  std::string Hash;
  std::string Name;
  std::string OwnerID;
  std::string Path;
  int64_t Size = 0;

  // Everything a restore needs is there (a size of 0 is a real size).
  bool Complete() const;
};

// A folder entry's metadata as read back.
struct FolderEntryMetadata {
  std::string Name;
  std::string Path;
  std::string OwnerID;
  std::optional<std::string> ParentID;  // absent for a top-level folder or a space
  std::string SpaceType;                // non-empty: the entry is a space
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
