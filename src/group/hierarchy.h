// Who manages a group, and where a group may be placed in the hierarchy.
// A parent passes the shares made to it down to the members of every group
// below it, so hanging a group under a parent is itself a grant: only a
// manager of that parent may do it, and the parent chain must stay free of
// cycles (a cycle would make every group on it inherit from all others).
//
// The functions read through the repository they are given; run them on a
// transaction's repository to evaluate them under the same write lock as
// the change they guard. Thread-safety: as that repository.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "model/group.h"
#include "store/group_repo.h"

namespace fernlow::group {

// The user owns the group or is its member with the group role "admin". A
// non-member is no manager; a membership read that fails otherwise is the
// error.
Result<bool> IsManager(store::GroupRepo& groups, const model::Group& group, std::string_view userID);

// Whether `parentID` may become the parent of group `groupID` (absent: a
// group being created) at the request of `userID`. Errors: the parent's
// read failure (NotFound when there is no such group); the manager test's
// read failure; Forbidden when the user does not manage the parent; Invalid when the parent is the group
// itself or lies below it. The walk up from the parent visits each group
// once, so a cycle already stored elsewhere ends it too.
Status CheckNewParent(store::GroupRepo& groups, std::optional<std::string_view> groupID, std::string_view parentID,
                      std::string_view userID);

}  // namespace fernlow::group
