#include "group/hierarchy.h"

#include <string>
#include <unordered_set>

#include "model/enums.h"

namespace fernlow::group {

Result<bool> IsManager(store::GroupRepo& groups, const model::Group& group, std::string_view userID) {
  if (group.OwnerID == userID) return true;
  auto role = groups.GetMemberRole(group.ID, userID);
  if (!role) {
    if (role.error().IsNotFound()) return false;
    return Fail(role.error());
  }
  return *role == model::GroupRole::Admin;
}

Status CheckNewParent(store::GroupRepo& groups, std::optional<std::string_view> groupID, std::string_view parentID,
                      std::string_view userID) {
  if (groupID && parentID == *groupID) return Fail(InvalidError("a group cannot be its own parent"));
  auto parent = groups.GetByID(parentID);
  if (!parent) return Fail(parent.error());
  auto manages = IsManager(groups, *parent, userID);
  if (!manages) return Fail(manages.error());
  if (!*manages) return Fail(ForbiddenError("only a manager of the parent group can place a group under it"));
  if (!groupID) return {};  // a new group has nothing below it

  std::unordered_set<std::string> visited{parent->ID};
  std::optional<std::string> next = parent->ParentID;
  while (next) {
    if (*next == *groupID) return Fail(InvalidError("a group cannot be placed below itself"));
    if (!visited.insert(*next).second) break;
    auto ancestor = groups.GetByID(*next);
    if (!ancestor) {
      // The parent foreign key keeps links pointing at rows; a link that
      // does not is the end of the chain, not a refusal.
      if (ancestor.error().IsNotFound()) break;
      return Fail(ancestor.error());
    }
    next = ancestor->ParentID;
  }
  return {};
}

}  // namespace fernlow::group
