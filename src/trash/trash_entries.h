// Trash entries: the description of a deleted file that the trash keeps for
// 30 days, so that its owner can restore it. The entry holds no content: the
// blob stays in the content store, under the hash written in the entry's
// metadata, for as long as an entry refers to it (the sync service's blob
// clean-up looks for that hash before removing a blob).
//
// Metadata of a file entry, a JSON object with its keys in this order:
//   {"deleted_by_user":…,"folder_id":…,"hash":…,"name":…,"owner_id":…,"path":…,"size":…}
//
// Thread-safety: free functions over a TrashRepo; as safe as its Querier.
#pragma once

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

// When an entry made at `madeAt` expires: the local date moved forward by 30
// days with the local clock time kept (so across a change of daylight saving
// the interval is 30 days plus or minus the shift), in the local zone.
Timestamp TrashExpiry(const Timestamp& madeAt);

}  // namespace fernlow::trash
