// ShareRepo: the grants in `shares` of a folder role on one folder to one
// user or one group, and GetUserRole, the resolution of a user's effective
// role on a folder from ownership, shares (to the user or to any group he
// belongs to, directly or through an ancestor group), ancestor folders and
// the folder's space. The checks every service asks (permission, any role,
// content hash, restricted ancestor) are built on GetUserRole in
// store/access.h.
//
// Each operation runs its statements on the Querier the repository was made
// with and opens no transaction of its own.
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
#include "model/share.h"
#include "store/sqlite.h"

namespace fernlow::store {

class ShareRepo {
 public:
  explicit ShareRepo(Querier& db) : db_(db) {}

  // A share to a user. A second share of the folder to the same user fails
  // on UNIQUE(folder_id, user_id); a role outside the vocabulary on the
  // CHECK constraint; an unknown folder, user or creator on a foreign key.
  Result<model::Share> Create(std::string_view folderID, std::string_view userID, std::string_view role,
                              std::string_view createdBy);
  // A share to a group; the same group may hold several on one folder.
  Result<model::Share> CreateGroupShare(std::string_view folderID, std::string_view groupID, std::string_view role,
                                        std::string_view createdBy);
  // Without UserEmail and GroupName; not found when absent.
  Result<model::Share> GetByID(std::string_view id);
  // The shares placed on the folder itself, each with the user's address or
  // the group's name, in no set order.
  Result<std::vector<model::Share>> ListByFolder(std::string_view folderID);
  // The user's effective role on the folder. Any error means "no role";
  // callers never tell errors apart. Resolution order, nearest level first,
  // the first level that yields anything deciding:
  //   1. the folder: owner → "owner", else the best share to the user or
  //      his groups; a restricted folder stops here;
  //   2. each ancestor, nearest first: owner → "owner" (restricted or
  //      not); a restricted ancestor → error; else its best share;
  //   3. the folder's space, unless restricted: owner or best share;
  //   4. otherwise an error.
  // A folder met twice on the ancestor walk ends it, so a cycle of parent
  // links terminates.
  Result<model::Role> GetUserRole(std::string_view folderID, std::string_view userID);
  // GetUserRole for each user, in their order, reading the folder, its
  // ancestors and its space once for all of them and asking each level's
  // shares for all undecided users in one query (a broadcast asks for every
  // connected user at once).
  std::vector<Result<model::Role>> GetUserRoles(std::string_view folderID, std::span<const std::string> userIDs);

  // A folder of a tree walked from the top: its ID and the index of its
  // parent among the folders before it (none for the top).
  struct TreeFolder {
    std::string ID;
    std::optional<size_t> Parent;
  };
  // GetUserRole of one user for each folder, in their order, parents
  // before children. Each folder's resolution takes over the walk of the
  // folder above it instead of walking to the top again, so a tree of n
  // folders costs a few lookups per folder rather than n walks (a deep tree
  // would cost the square of its depth).
  std::vector<Result<model::Role>> GetUserRolesInTree(std::string_view userID, std::span<const TreeFolder> folders);
  // Re-reads the share; not found for an unknown id.
  Result<model::Share> Update(std::string_view id, std::string_view role);
  Status Delete(std::string_view id);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
