// FolderRepo: the rows of `folders`, plain folders and spaces alike (a space
// is a folder of a space type other than None). Each operation runs its
// statements on the Querier the repository was made with: the shared
// Database, or a caller's Transaction when several changes must land
// together (a rename rewrites the folder and every path below it). No
// operation opens a transaction of its own; a multi-statement operation that
// fails part-way leaves its earlier statements applied unless the caller's
// transaction is rolled back.
//
// The listings only narrow rows to those a user owns or holds a share on
// (directly or through a group or an ancestor group); access decisions
// belong to store/access.h.
//
// A folder marked for deletion (MarkDeleting) is gone for every read here
// (GetByID, the listings, the counts): from the moment a deletion begins,
// no one finds it, its subfolders or its files. Only the deletion's own
// walks (ListSubtreeIDs, GetOwnerID, ListDeletionsInProgress) still see it, and the
// schema's triggers refuse any folder or file row entering or leaving a
// marked folder.
//
// Thread-safety: holds nothing but the Querier reference; as safe to share
// as that Querier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/folder.h"
#include "store/sqlite.h"

namespace fernlow::store {

// How deep and how long a subtree reaches.
struct SubtreeExtent {
  int64_t Depth = 0;             // of its deepest folder; a top-level folder is 1
  int64_t LongestPathBytes = 0;  // the longest stored path, in bytes
};

// A marked subtree's top folder and the user deleting it.
struct DeletionInProgress {
  model::Folder Folder;
  std::string DeletingBy;
};

// A folder read from the row's first columns: id, name, path, owner_id,
// parent_id, space_id, space_type, restricted, merkle_hash, created_at,
// updated_at (the repositories that join folders read them this way).
Result<model::Folder> ReadFolder(const Row& r);

class FolderRepo {
 public:
  explicit FolderRepo(Querier& db) : db_(db) {}

  // A plain folder (no space type, not restricted, no cached hash); absent
  // parent or space are stored as NULL. A path the owner already uses fails
  // on idx_folders_path_owner, an unknown parent or space on the foreign key.
  Result<model::Folder> Create(std::string_view name, std::string_view path, std::string_view ownerID,
                               const std::optional<std::string>& parentID, const std::optional<std::string>& spaceID);
  // Not found when absent or marked.
  Result<model::Folder> GetByID(std::string_view id);
  // Direct children of `parentID` (top-level folders when absent) that the
  // user owns or that carry a share to the user or one of the user's groups;
  // each once, by name. Shares on ancestors do not count here.
  Result<std::vector<model::Folder>> ListByParent(const std::optional<std::string>& parentID, std::string_view userID);
  // Every direct child of the folder, whoever owns it, by name: what a
  // caller who may view the folder sifts by his role on each.
  Result<std::vector<model::Folder>> ListChildren(std::string_view parentID);
  // The folder and every folder below it through parent links, whoever
  // owns them, each once (a cycle of parent links cannot make the walk
  // endless), by name: a tree view's folders in one query. Empty when the
  // folder is not there.
  Result<std::vector<model::Folder>> ListSubtree(std::string_view rootID);
  // Sets each given property with one statement apiece, all stamped with one
  // `updated_at`, then re-reads the folder (not found for an unknown id).
  Result<model::Folder> Update(std::string_view id, const std::optional<std::string>& name,
                               const std::optional<std::string>& parentID, const std::optional<std::string>& newPath);
  // After folder `folderID` moved from `oldPrefix` to `newPrefix`: every
  // folder below it (through parent links, whoever owns it) whose path
  // begins with `oldPrefix` + "/" gets `newPrefix` in place of that prefix.
  // The comparison is exact and case-sensitive; folders elsewhere whose
  // paths merely share the text are not touched. File paths are relative to
  // their folder and need no change.
  Status UpdateChildPaths(std::string_view folderID, std::string_view oldPrefix, std::string_view newPrefix);
  // The folder and every folder below it through parent links, whoever
  // owns them, each once; a cycle of parent links cannot make the walk
  // endless. Breadth first: the folder itself first, every other folder
  // after its parent.
  Result<std::vector<std::string>> ListSubtreeIDs(std::string_view folderID);
  // The folder's owner, marked or not (a deletion names it in the trash
  // entries of the folder's files). Not found when absent.
  Result<std::string> GetOwnerID(std::string_view folderID);
  // True when `ancestorID` is `folderID` itself or lies above it through
  // parent links (a move of `ancestorID` under `folderID` would close a
  // cycle). Ends on a cycle already stored.
  Result<bool> IsSelfOrAncestor(std::string_view ancestorID, std::string_view folderID);
  // Gives the folder and every folder below it the space `spaceID` (NULL
  // when absent); `updated_at` is left alone.
  Status SetSubtreeSpace(std::string_view folderID, const std::optional<std::string>& spaceID);
  // The extent of the folder and everything below it through parent links.
  // A subtree reaching more than `levelsBelow` levels below the folder
  // counts as reaching exactly that many (enough to tell a bound is
  // passed; the walk ends on a stored cycle that way).
  Result<SubtreeExtent> MeasureSubtree(std::string_view folderID, int64_t levelsBelow);
  // Marks the folder and every unmarked folder below it as being deleted
  // by `userID`; folders already marked keep their mark.
  Status MarkDeleting(std::string_view folderID, std::string_view userID);
  // Takes the marks of `userID` off the folder and the folders below it.
  Status UnmarkDeleting(std::string_view folderID, std::string_view userID);
  // Every marked subtree that is not inside another one, oldest first.
  Result<std::vector<DeletionInProgress>> ListDeletionsInProgress();
  // Leaves `updated_at` alone; "" clears the cached hash.
  Status UpdateMerkleHash(std::string_view id, std::string_view merkleHash);
  // Cascades to subfolders, their files and shares (foreign keys).
  Status Delete(std::string_view id);

  // A top-level space (of a type other than None, for it to be one).
  Result<model::Folder> CreateSpace(std::string_view name, std::string_view path, std::string_view ownerID,
                                    model::SpaceType spaceType, bool restricted);
  // Spaces the user owns or holds a share on (directly or through a group),
  // each once, by name.
  Result<std::vector<model::Folder>> ListSpaces(std::string_view userID);
  // Name, type and restricted flag; the path is kept. Re-reads the folder.
  Result<model::Folder> UpdateSpace(std::string_view id, std::string_view name, model::SpaceType spaceType,
                                    bool restricted);
  // The user's personal space: the first one made when he owns several;
  // not found when he has none.
  Result<model::Folder> GetPersonalSpace(std::string_view ownerID);
  // Every space of every owner, by name.
  Result<std::vector<model::Folder>> ListAllSpaces();
  Result<int64_t> CountSpaces();

 private:
  Querier& db_;
};

}  // namespace fernlow::store
