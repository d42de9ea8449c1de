// Group: a user group, possibly under a parent group. GroupMemberInfo: one
// member joined with the user's row. GroupWithMembers: a group and its
// members. Plain values; JSON forms list the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::model {

struct Group {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string OwnerID;
  std::optional<std::string> ParentID;
  GroupType Type = GroupType::Normal;
  ::fernlow::Timestamp CreatedAt;
  ::fernlow::Timestamp UpdatedAt;
};

struct GroupMemberInfo {
  std::string UserID;
  std::string Email;
  std::string Name;
  GroupRole Role = GroupRole::Member;
  ::fernlow::Timestamp JoinedAt;
};

struct GroupWithMembers {
  model::Group Group;
  std::vector<GroupMemberInfo> Members;
};

// "parent_id" is null when absent; "type" is left out for an ordinary group.
boost::json::object ToJson(const Group& g);
boost::json::object ToJson(const GroupMemberInfo& m);
// The group's keys, then "members" (null when there are none).
boost::json::object ToJson(const GroupWithMembers& g);

}  // namespace fernlow::model
