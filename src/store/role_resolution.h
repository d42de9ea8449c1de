// RoleResolution: a user's effective role on a folder, resolved from
// ownership, shares (to the user or to any group he belongs to, directly or
// through an ancestor group), ancestor folders and the folder's space. The
// records of the shares themselves are ShareRepo's; the checks every service
// asks (permission, any role, content hash, restricted ancestor) are built
// on this in store/access.h.
//
// The rule, nearest level first, the first level that yields anything
// deciding:
//   1. the folder: owner → owner, else the best share to the user or his
//      groups; a restricted folder stops here;
//   2. each ancestor, nearest first: owner → owner (restricted or not); a
//      restricted ancestor → refused; else its best share;
//   3. the folder's space, unless restricted: owner or best share;
//   4. otherwise refused.
// A folder met twice on the ancestor walk ends it, so a cycle of parent
// links terminates. It is written once and walked three ways: one folder
// for one user, one folder for many users, and a tree of folders for one
// user; the three give the same answers.
//
// Any error means "no role"; callers never tell errors apart. Each
// operation runs on one connection of the Querier it was made with (on a
// Transaction, its own) and opens no transaction of its own.
//
// Thread-safety: holds nothing but the Querier reference; as safe to share
// as that Querier.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/enums.h"
#include "model/folder.h"
#include "store/sqlite.h"

namespace fernlow::store {

class RoleResolution {
 public:
  explicit RoleResolution(Querier& db) : db_(db) {}

  // The user's effective role on the folder.
  Result<model::Role> GetUserRole(std::string_view folderID, std::string_view userID);

  // GetUserRole for each user, in their order, reading the folder, its
  // ancestors and its space once for all of them and asking each level's
  // shares for all undecided users in one query (a broadcast asks for every
  // connected user at once).
  std::vector<Result<model::Role>> GetUserRoles(std::string_view folderID, std::span<const std::string> userIDs);

  // What the resolution reads of a folder, for a caller that has it at
  // hand already: read with its whole tree at once, or kept by the
  // tombstone of a folder that is gone (whose shares went with it).
  struct FolderFacts {
    std::string OwnerID;
    std::optional<std::string> SpaceID;
    bool Restricted = false;
    std::optional<std::string> ParentID;

    static FolderFacts Of(const model::Folder& row) { return {row.OwnerID, row.SpaceID, row.Restricted, row.ParentID}; }
  };
  // A folder of a tree walked from the top: its ID, the index of its
  // parent among the folders before it (none for the top) and, when the
  // caller has them, its facts (else they are read, and a folder that is
  // gone or being deleted has no role).
  struct TreeFolder {
    std::string ID;
    std::optional<size_t> Parent;
    std::optional<FolderFacts> Facts;
  };
  // GetUserRole of one user for each folder, in their order, parents
  // before children. Each folder's resolution takes over the walk of the
  // folder above it instead of walking to the top again (a deep tree would
  // cost the square of its depth), and the folders not given with their
  // rows, and the user's shares on all of them, are read in one query each:
  // a tree of n folders costs those two queries and the walk above its top,
  // not n lookups.
  std::vector<Result<model::Role>> GetUserRolesInTree(std::string_view userID, std::span<const TreeFolder> folders);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
