/*
 * Turns a file being deleted into a stored trash entry and reads the metadata of stored entries
 * back for restore. On the way in, MoveFileToTrash packs the file into JSON text, computes the
 * expiry and inserts the row through the caller's repository. On the way out, the decoders check
 * only the JSON's shape; whether enough fields are filled is a separate question, answered by
 * Complete(), which Service::Restore asks after decoding. The functions share no state, but the
 * writer and the file decoder must agree on the key names.
 */
#include "trash/trash_entries.h"

#include <time.h>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "model/enums.h"

namespace fernlow::trash {

std::string FileTrashMetadata(const model::File& file, std::string_view deletedBy, std::string_view folderOwnerID) {
  // Insertion order is the written order; restore and clients read these keys.
  boost::json::object meta;
  meta.emplace("deleted_by_user", deletedBy);
  meta.emplace("folder_id", file.FolderID);
  meta.emplace("folder_owner_id", folderOwnerID);
  meta.emplace("hash", file.Hash);
  meta.emplace("name", file.Name);
  meta.emplace("owner_id", file.OwnerID);
  meta.emplace("path", file.Path);
  meta.emplace("size", file.Size);
  meta.emplace("version", file.Version);
  return WriteJson(meta);
}

// DeletedByUser, FolderOwnerID, Size and Version are left out on purpose: the service has a
// fallback for an empty folder owner and restores a version of 0 as 1.
bool FileEntryMetadata::Complete() const {
  return !Name.empty() && !Path.empty() && !Hash.empty() && !OwnerID.empty() && !FolderID.empty();
}

// A missing ParentID is legal, and an unknown space type is refused later, by WriteRestoredFolder.
bool FolderEntryMetadata::Complete() const { return !Name.empty() && !Path.empty() && !OwnerID.empty(); }

Result<FileEntryMetadata> DecodeFileEntryMetadata(std::string_view metadata) {
  FileEntryMetadata meta;
  JsonFields fields;
  fields.Text("deleted_by_user", meta.DeletedByUser)
      .Text("folder_id", meta.FolderID)
      .Text("folder_owner_id", meta.FolderOwnerID)
      .Text("hash", meta.Hash)
      .Text("name", meta.Name)
      .Text("owner_id", meta.OwnerID)
      .Text("path", meta.Path)
      .Integer("size", meta.Size)
      .Integer("version", meta.Version);
  if (auto st = fields.DecodeBody(metadata); !st) return Fail(InvalidError("file metadata: " + st.error().message));
  return meta;
}

Result<FolderEntryMetadata> DecodeFolderEntryMetadata(std::string_view metadata) {
  FolderEntryMetadata meta;
  std::string spaceType;
  JsonFields fields;
  fields.Text("name", meta.Name)
      .Text("path", meta.Path)
      .Text("owner_id", meta.OwnerID)
      .OptionalText("parent_id", meta.ParentID)
      .Text("space_type", spaceType)
      .Boolean("restricted", meta.Restricted);
  if (auto st = fields.DecodeBody(metadata); !st) {
    return Fail(InvalidError("folder metadata: " + st.error().message));
  }
  // A text outside the vocabulary does not fail the decoding; it leaves SpaceType empty.
  meta.SpaceType = model::FromText<model::SpaceType>(spaceType);
  return meta;
}

// Undecodable metadata gives nullopt just as a folder entry does, so a caller cannot tell the two
// apart.
std::optional<std::string> EntryContentHash(const model::TrashItem& item) {
  if (item.OriginalType != model::TrashType::File) return std::nullopt;
  auto meta = DecodeFileEntryMetadata(item.Metadata);
  if (!meta || meta->Hash.empty()) return std::nullopt;
  return std::move(meta->Hash);
}

Timestamp TrashExpiry(const Timestamp& madeAt) {
  // Calendar arithmetic in the local zone: mktime normalises the day of the
  // month and, told nothing about daylight saving, keeps the clock time.
  time_t t = static_cast<time_t>(madeAt.unixSeconds);
  struct tm local{};
  if (localtime_r(&t, &local) != nullptr) {
    // The day may run past the month's end: 20 January becomes day 50, which mktime turns into 19
    // February.
    local.tm_mday += kTrashRetentionDays;
    // localtime_r set this flag for the starting date; kept, it could shift the clock time when
    // the expiry falls on the other side of a daylight saving change.
    local.tm_isdst = -1;
    time_t later = mktime(&local);
    // The fraction of a second is carried over from `madeAt`, since struct tm has no room for it.
    if (later != static_cast<time_t>(-1)) return Timestamp{later, madeAt.nanos, 0}.ToLocal();
  }
  // The C library could not place the time (far outside its range): plain days.
  return madeAt.PlusSeconds(int64_t{kTrashRetentionDays} * 86400).ToLocal();
}

Result<model::TrashItem> MoveFileToTrash(store::TrashRepo& trashRepo, const model::File& file,
                                         std::string_view deletedBy, std::string_view folderOwnerID) {
  model::TrashItem item{
      .OriginalType = model::TrashType::File,
      .OriginalID = file.ID,
      .Name = file.Name,
      .Path = file.Path,
      .DeletedBy = file.OwnerID,  // the owner's trash, whoever deleted it
      .ExpiresAt = TrashExpiry(Timestamp::Now()),
      .Metadata = FileTrashMetadata(file, deletedBy, folderOwnerID),
  };
  if (auto st = trashRepo.Create(item); !st) return Fail(std::move(st.error()));
  return item;
}

}  // namespace fernlow::trash
