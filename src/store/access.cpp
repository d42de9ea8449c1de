#include "store/access.h"

#include <string>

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

}  // namespace fernlow::store
