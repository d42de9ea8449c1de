#include "store/access.h"

#include <string>
#include <unordered_set>

#include "base/log.h"
#include "model/role.h"

namespace fernlow::store {

Result<model::Role> Access::GetUserRole(std::string_view folderID, std::string_view userID) {
  return roles_.GetUserRole(folderID, userID);
}

namespace {

// Whether the resolved role ranks at least `required`. A failed resolution
// does not; one that failed for the server's own reasons (not for want of
// a role) answers the caller as "no access" and so is logged here, once.
bool Granted(const Result<model::Role>& role, model::Role required, std::string_view folderID) {
  // folderID is empty for a tree walk, whose folders share one check.
  if (role) return model::HasPermission(*role, required);
  const Error& e = role.error();
  if (e.IsInternal() || e.IsNoSpace() || e.IsConstraint()) {
    Logf("role check on {}{}: {}", folderID.empty() ? "a folder tree" : "folder ", folderID, e.message);
  }
  return false;
}

std::vector<bool> Permitted(const std::vector<Result<model::Role>>& roles, model::Role required,
                            std::string_view folderID) {
  std::vector<bool> allowed;
  allowed.reserve(roles.size());
  for (const auto& role : roles) allowed.push_back(Granted(role, required, folderID));
  return allowed;
}

}  // namespace

bool Access::HasFolderPermission(std::string_view folderID, std::string_view userID, model::Role required) {
  return Granted(roles_.GetUserRole(folderID, userID), required, folderID);
}

std::vector<bool> Access::HasFolderPermission(std::string_view folderID, std::span<const std::string> userIDs,
                                              model::Role required) {
  return Permitted(roles_.GetUserRoles(folderID, userIDs), required, folderID);
}

std::vector<bool> Access::HasFolderPermissionInTree(std::string_view userID,
                                                    std::span<const RoleResolution::TreeFolder> folders,
                                                    model::Role required) {
  return Permitted(roles_.GetUserRolesInTree(userID, folders), required, "");
}

bool Access::HasFolderAccess(std::string_view folderID, std::string_view userID) {
  return roles_.GetUserRole(folderID, userID).has_value();
}

bool Access::CanAccessHash(std::string_view hash, std::string_view userID) {
  auto folderIDs = files_.ListFolderIDsByHash(hash);
  if (!folderIDs) return false;
  for (const std::string& folderID : *folderIDs) {
    if (HasFolderPermission(folderID, userID, model::Role::Viewer)) return true;
  }
  return false;
}

bool Access::IsBlockedByRestrictedAncestor(std::string_view folderID, std::string_view userID) {
  auto folder = folders_.GetByID(folderID);
  if (!folder) return false;
  if (folder->OwnerID == userID) return false;
  // A share in the user's own name opens the folder whatever lies above;
  // shares to his groups do not.
  if (auto own = shares_.ListByFolder(folderID)) {
    for (const model::Share& share : *own) {
      if (share.UserID && *share.UserID == userID) return false;
    }
  }

  std::unordered_set<std::string> seen{folder->ID};
  for (auto parentID = folder->ParentID; parentID;) {
    if (!seen.insert(*parentID).second) break;  // a cycle: treat as the chain's end
    auto ancestor = folders_.GetByID(*parentID);
    if (!ancestor) break;
    if (ancestor->Restricted) return true;
    parentID = ancestor->ParentID;
  }

  if (folder->SpaceID) {
    auto space = folders_.GetByID(*folder->SpaceID);
    if (space && space->Restricted && space->OwnerID != userID) return true;
  }
  return false;
}

}  // namespace fernlow::store
