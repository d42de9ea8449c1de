/*
 * Stores groups and their memberships in two tables, groups_ and group_members, and converts enum
 * values to and from text on the way. Writes that return a group finish by reading it back through
 * GetByID, so callers get the stored row. Owning a group and belonging to it are separate facts:
 * membership questions look only at group_members. The system group is found by its type, and its
 * members are brought into line with a list of user IDs the caller supplies.
 */
#include "store/group_repo.h"

#include <unordered_set>

#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// Every group read selects: id, name, description, owner_id, parent_id,
// type, created_at, updated_at.
Result<model::Group> ReadGroup(const Row& r) {
  // Converted ahead of the other fields because stored text may match no enum value; the error
  // then has to be returned before a Group is built.
  auto type = ReadEnum<model::GroupType>(r, 5);
  if (!type) return Fail(std::move(type.error()));
  return model::Group{
      .ID = r.Text(0),
      .Name = r.Text(1),
      .Description = r.Text(2),
      .OwnerID = r.Text(3),
      .ParentID = r.OptText(4),
      .Type = *type,
      .CreatedAt = r.Time(6),
      .UpdatedAt = r.Time(7),
  };
}

}  // namespace

Result<model::Group> GroupRepo::Create(std::string_view name, std::string_view description, std::string_view ownerID,
                                       const std::optional<std::string>& parentID, model::GroupType groupType) {
  // Made here rather than by the database, since the group row, the owner's membership and the
  // final read all need the same ID.
  std::string id = NewUuidV4();
  if (auto s =
          db_.Exec("INSERT INTO groups_ (id, name, description, owner_id, parent_id, type) VALUES (?, ?, ?, ?, ?, ?)",
                   id, name, description, ownerID, parentID, model::ToText(groupType));
      !s) {
    return Fail(std::move(s.error()));
  }
  // The owner needs a membership row too, or ListByUser and IsMember would not find him in his own
  // group. This is a second statement, so the two rows land together only when db_ is a caller's
  // transaction.
  if (auto s = db_.Exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", id, ownerID,
                        model::ToText(model::GroupRole::Admin));
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::Group> GroupRepo::GetByID(std::string_view id) {
  return db_.QueryOne(
      "SELECT id, name, description, owner_id, parent_id, type, created_at, updated_at FROM groups_ WHERE id = ?",
      ReadGroup, id);
}

Result<std::vector<model::Group>> GroupRepo::List() {
  return db_.QueryAll(
      "SELECT id, name, description, owner_id, parent_id, type, created_at, updated_at FROM groups_ ORDER BY name",
      ReadGroup);
}

Result<std::vector<model::Group>> GroupRepo::ListByUser(std::string_view userID) {
  // Direct memberships only: a member of a child group does not get the parent group listed here.
  return db_.QueryAll(
      "SELECT g.id, g.name, g.description, g.owner_id, g.parent_id, g.type, g.created_at, g.updated_at "
      "FROM groups_ g JOIN group_members gm ON gm.group_id = g.id WHERE gm.user_id = ? ORDER BY g.name",
      ReadGroup, userID);
}

Result<model::Group> GroupRepo::Update(std::string_view id, std::string_view name, std::string_view description,
                                       const std::optional<std::string>& parentID) {
  // All three properties are overwritten on every call, so an absent parentID clears the parent
  // instead of keeping it. An unknown ID updates no row, and the read below is what reports it.
  if (auto s = db_.Exec("UPDATE groups_ SET name = ?, description = ?, parent_id = ?, updated_at = ? WHERE id = ?",
                        name, description, parentID, Timestamp::Now(), id);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Status GroupRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM groups_ WHERE id = ?", id); }

Result<int64_t> GroupRepo::CountMembers(std::string_view groupID) {
  return db_.QueryInt64("SELECT COUNT(*) FROM group_members WHERE group_id = ?", groupID);
}

Result<std::vector<model::GroupMemberInfo>> GroupRepo::ListMembers(std::string_view groupID) {
  // The inner join drops a membership whose user has no users row, while CountMembers, which reads
  // group_members alone, would still count it.
  return db_.QueryAll(
      "SELECT gm.user_id, u.email, u.name, gm.role, gm.joined_at FROM group_members gm "
      "JOIN users u ON u.id = gm.user_id WHERE gm.group_id = ? ORDER BY gm.joined_at",
      [](const Row& r) -> Result<model::GroupMemberInfo> {
        auto role = ReadEnum<model::GroupRole>(r, 3);
        if (!role) return Fail(std::move(role.error()));
        return model::GroupMemberInfo{
            .UserID = r.Text(0),
            .Email = r.Text(1),
            .Name = r.Text(2),
            .Role = *role,
            .JoinedAt = r.Time(4),
        };
      },
      groupID);
}

Result<bool> GroupRepo::IsMember(std::string_view groupID, std::string_view userID) {
  auto n = db_.QueryInt64("SELECT COUNT(*) FROM group_members WHERE group_id = ? AND user_id = ?", groupID, userID);
  if (!n) return Fail(std::move(n.error()));
  return *n > 0;
}

Result<model::GroupRole> GroupRepo::GetMemberRole(std::string_view groupID, std::string_view userID) {
  // Someone who is not a member yields an error here, not a default role; IsMember gives a plain
  // false for the same case.
  return db_.QueryOne(
      "SELECT role FROM group_members WHERE group_id = ? AND user_id = ?",
      [](const Row& r) { return ReadEnum<model::GroupRole>(r, 0); }, groupID, userID);
}

Status GroupRepo::AddMember(std::string_view groupID, std::string_view userID, model::GroupRole role) {
  return db_.Exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", groupID, userID,
                  model::ToText(role));
}

Status GroupRepo::RemoveMember(std::string_view groupID, std::string_view userID) {
  return db_.Exec("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", groupID, userID);
}

Status GroupRepo::UpdateMemberRole(std::string_view groupID, std::string_view userID, model::GroupRole role) {
  return db_.Exec("UPDATE group_members SET role = ? WHERE group_id = ? AND user_id = ?", model::ToText(role), groupID,
                  userID);
}

Result<model::Group> GroupRepo::GetSystemGroup() {
  return db_.QueryOne(
      "SELECT id, name, description, owner_id, parent_id, type, created_at, updated_at FROM groups_ "
      "WHERE type = ? LIMIT 1",
      ReadGroup, model::ToText(model::GroupType::System));
}

Result<model::Group> GroupRepo::EnsureSystemGroup(std::string_view ownerID) {
  // ownerID matters only when a group is created; one that already exists comes back with the
  // owner it has.
  if (auto existing = GetSystemGroup()) return existing;
  return Create(kSystemGroupName, kSystemGroupDescription, ownerID, std::nullopt, model::GroupType::System);
}

// Compares the wanted users with the stored members and writes only the differences. With a, b, c
// active and b, d stored, it inserts a and c, deletes d and leaves b's row, role included,
// untouched. An empty list removes every member, the owner as well.
Status GroupRepo::SyncSystemGroupMembers(std::string_view groupID, const std::vector<std::string>& activeUserIDs) {
  std::unordered_set<std::string> wanted(activeUserIDs.begin(), activeUserIDs.end());

  auto current = db_.QueryAll(
      "SELECT user_id FROM group_members WHERE group_id = ?", [](const Row& r) { return r.Text(0); }, groupID);
  if (!current) return Fail(std::move(current.error()));
  // A snapshot from before the inserts, which the loop does not update, so activeUserIDs must name
  // each user once.
  std::unordered_set<std::string> members(current->begin(), current->end());

  for (const std::string& id : activeUserIDs) {
    if (members.contains(id)) continue;
    if (auto s = db_.Exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", groupID, id,
                          model::ToText(model::GroupRole::Member));
        !s) {
      // Changes made before a failure stay unless the caller's transaction is rolled back; a later
      // call reads the members afresh and does only what is left.
      return s;
    }
  }
  // Walks the earlier snapshot, so rows just inserted are not considered for removal.
  for (const std::string& id : *current) {
    if (wanted.contains(id)) continue;
    if (auto s = db_.Exec("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", groupID, id); !s) return s;
  }
  return {};
}

}  // namespace fernlow::store
