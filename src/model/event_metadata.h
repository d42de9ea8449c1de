// The metadata texts of change-log events (SyncEvent::Metadata), one maker
// per kind of event that carries any. Uploads, conflicts and deletions of
// single files carry none (the empty text). Each is a JSON object with its
// keys in alphabetical order; absent parents are null.
//
// Folder events carry "folder_id", the folder the event is about, so that
// a client tells them from file events (whose file reference is cleared
// once the file is gone) and knows which folder a "delete" or "move" in a
// parent's log concerns.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fernlow::model {

// A file renamed in place: {"old_path"}.
std::string FileRenamedMetadata(std::string_view oldPath);
// A file back from the trash: {"restored_from": the trash entry's ID}.
std::string FileRestoredMetadata(std::string_view trashID);

// A folder created: {"folder_id","parent_id"}; restored from the trash,
// with "restored_from" as well.
std::string FolderCreatedMetadata(std::string_view folderID, const std::optional<std::string>& parentID,
                                  std::optional<std::string_view> restoredFrom = std::nullopt);
// A folder renamed where it stands: {"folder_id","old_path"}.
std::string FolderRenamedMetadata(std::string_view folderID, std::string_view oldPath);
// A folder moved (and maybe renamed with it):
// {"folder_id","new_parent_id","old_parent_id","old_path"}.
std::string FolderMovedMetadata(std::string_view folderID, const std::optional<std::string>& oldParentID,
                                const std::optional<std::string>& newParentID, std::string_view oldPath);
// A folder deleted with everything below it:
// {"folder_id","new_parent_id": null,"old_parent_id"}.
std::string FolderDeletedMetadata(std::string_view folderID, const std::optional<std::string>& oldParentID);

}  // namespace fernlow::model
