// GroupRepo: user groups in `groups_` (each possibly under a parent group)
// and their memberships in `group_members`, including the one system group
// of type "system" that holds every active user.
//
// Operations of several statements (Create, SyncSystemGroupMembers) run them
// one after the other without a transaction of their own: a failure part-way
// leaves the statements already run in place.
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/group.h"
#include "store/sqlite.h"

namespace fernlow::store {

// Name and description the system group is created with.
inline constexpr char kSystemGroupName[] = "全员";
inline constexpr char kSystemGroupDescription[] = "系统自动维护的全员群组，所有活跃用户自动加入";

class GroupRepo {
 public:
  explicit GroupRepo(Querier& db) : db_(db) {}

  // Inserts the group (an absent parent is NULL), then makes the owner its
  // first member with role "admin", then reads it back. If the membership
  // insert fails the group row stays.
  Result<model::Group> Create(std::string_view name, std::string_view description, std::string_view ownerID,
                              const std::optional<std::string>& parentID, model::GroupType groupType);
  // Not found when absent.
  Result<model::Group> GetByID(std::string_view id);
  // Every group, the system group included, by name.
  Result<std::vector<model::Group>> List();
  // Groups the user is a direct member of (ancestors not included), by name.
  Result<std::vector<model::Group>> ListByUser(std::string_view userID);
  // Sets name, description and parent (absent clears it) and stamps
  // updated_at with the current time, then reads the group back.
  Result<model::Group> Update(std::string_view id, std::string_view name, std::string_view description,
                              const std::optional<std::string>& parentID);
  // Memberships and group shares go with the group; fails while another
  // group names it as parent.
  Status Delete(std::string_view id);

  Result<int64_t> CountMembers(std::string_view groupID);
  // Earliest member first.
  Result<std::vector<model::GroupMemberInfo>> ListMembers(std::string_view groupID);
  // False for a non-member; the error when the count cannot be read.
  Result<bool> IsMember(std::string_view groupID, std::string_view userID);
  // Not found for a non-member.
  Result<model::GroupRole> GetMemberRole(std::string_view groupID, std::string_view userID);
  // An existing membership fails on the primary key.
  Status AddMember(std::string_view groupID, std::string_view userID, model::GroupRole role);
  // No error when the user was not a member.
  Status RemoveMember(std::string_view groupID, std::string_view userID);
  // No error when the user is not a member.
  Status UpdateMemberRole(std::string_view groupID, std::string_view userID, model::GroupRole role);

  // The first group of type "system"; not found when there is none.
  Result<model::Group> GetSystemGroup();
  // The existing system group unchanged (its owner is not compared), or,
  // when it cannot be read, a new one named "全员" owned by `ownerID`, who
  // becomes its "admin" member.
  Result<model::Group> EnsureSystemGroup(std::string_view ownerID);
  // Makes the group's members exactly `activeUserIDs`: missing ones are
  // added, in the given order, as "member"; members not listed are removed.
  // Members who stay keep their role. The list must hold each ID once (a
  // repeated new ID fails on the primary key). The first error is returned
  // at once, with the changes made before it kept.
  Status SyncSystemGroupMembers(std::string_view groupID, const std::vector<std::string>& activeUserIDs);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
