// FolderTombstoneRepo: `folder_tombstones`, what stays of a deleted folder
// for its change log: where it stood (its parent at the deletion) and what
// its role resolution needs (owner, space, restricted flag). A folder's
// events outlive it; through its tombstone a client following a subtree
// still finds the events of the folders deleted below the root, under the
// same role rule as the living ones (their shares went with them).
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/role_resolution.h"
#include "store/sqlite.h"

namespace fernlow::store {

// A folder of a subtree as the change log knows it, living or gone.
struct LineageFolder {
  std::string ID;
  RoleResolution::FolderFacts Facts;
};

class FolderTombstoneRepo {
 public:
  explicit FolderTombstoneRepo(Querier& db) : db_(db) {}

  // Keeps the tombstone of the folder, read from its row; meant for the
  // transaction that deletes that row. A folder already kept stays as kept.
  Status Record(std::string_view folderID);

  // The folder and every folder below it, living (those being deleted
  // included) or gone, through parent links and the tombstones' parents;
  // parents before children. Empty when the folder is neither. A stored
  // cycle of parent links ends the walk.
  Result<std::vector<LineageFolder>> ListLineage(std::string_view rootID);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
