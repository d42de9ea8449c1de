#include "store/access.h"

#include <string>
#include <unordered_set>

#include "model/role.h"

namespace fernlow::store {

Result<model::Role> Access::GetUserRole(std::string_view folderID, std::string_view userID) {
  return roles_.GetUserRole(folderID, userID);
}

namespace {

// Whether each resolved role ranks at least `required`; a failed resolution
// does not.
std::vector<bool> Permitted(const std::vector<Result<model::Role>>& roles, model::Role required) {
  std::vector<bool> allowed;
  allowed.reserve(roles.size());
  for (const auto& role : roles) allowed.push_back(role && model::HasPermission(*role, required));
  return allowed;
}

}  // namespace

bool Access::HasFolderPermission(std::string_view folderID, std::string_view userID, model::Role required) {
  auto role = roles_.GetUserRole(folderID, userID);
  return role && model::HasPermission(*role, required);
}

std::vector<bool> Access::HasFolderPermission(std::string_view folderID, std::span<const std::string> userIDs,
                                              model::Role required) {
  return Permitted(roles_.GetUserRoles(folderID, userIDs), required);
}

std::vector<bool> Access::HasFolderPermissionInTree(std::string_view userID,
                                                    std::span<const RoleResolution::TreeFolder> folders,
                                                    model::Role required) {
  return Permitted(roles_.GetUserRolesInTree(userID, folders), required);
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
