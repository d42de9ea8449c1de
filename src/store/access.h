// Access: the one place that answers "may this user do this to this
// folder?". The folder, file, sync and share services and the notification
// hub hold an Access and ask it, so that every endpoint applies the same
// rules. The role itself comes from RoleResolution (ownership, shares to
// the user or his groups, inheritance from ancestor folders and the space,
// stopped by restricted folders); roles compare through
// model::HasPermission.
//
// Every check reads the database at the moment of the call and caches
// nothing, so a share or membership change is seen by the next check. Any
// failure counts as "no access": the checks answer false, never an error.
//
// Thread-safety: holds only repositories over one Querier; as safe to share
// as that Querier (the shared Database is safe from any thread).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/enums.h"
#include "store/file_repo.h"
#include "store/role_resolution.h"
#include "store/sqlite.h"

namespace fernlow::store {

class Access {
 public:
  explicit Access(Querier& db) : roles_(db), files_(db) {}

  // The user's effective role on the folder; an error means no role.
  Result<model::Role> GetUserRole(std::string_view folderID, std::string_view userID);

  // The user's role on the folder ranks at least `required`. The folder
  // service's permission check and the hub's "may receive this folder's
  // events" (required viewer) are this.
  bool HasFolderPermission(std::string_view folderID, std::string_view userID, model::Role required);
  // HasFolderPermission for each user, in their order, with the folder's
  // chain read once for all of them.
  std::vector<bool> HasFolderPermission(std::string_view folderID, std::span<const std::string> userIDs,
                                        model::Role required);

  // HasFolderPermission of one user for each folder of a tree walked from
  // the top (parents before children), each taking over its parent's walk.
  std::vector<bool> HasFolderPermissionInTree(std::string_view userID,
                                              std::span<const RoleResolution::TreeFolder> folders,
                                              model::Role required);

  // The user holds any role at all on the folder.
  bool HasFolderAccess(std::string_view folderID, std::string_view userID);

  // The user may read at least one folder holding a file with this
  // content; false when no file carries it.
  bool CanAccessHash(std::string_view hash, std::string_view userID);

 private:
  RoleResolution roles_;
  FileRepo files_;
};

}  // namespace fernlow::store
