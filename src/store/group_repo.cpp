#include "store/group_repo.h"

#include <unordered_set>

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every group read selects: id, name, description, owner_id, parent_id,
// type, created_at, updated_at.
model::Group readGroup(const Row& r) {
  return model::Group{
      .ID = r.text(0),
      .Name = r.text(1),
      .Description = r.text(2),
      .OwnerID = r.text(3),
      .ParentID = r.optText(4),
      .Type = r.text(5),
      .CreatedAt = r.time(6),
      .UpdatedAt = r.time(7),
  };
}

}  // namespace

Result<model::Group> GroupRepo::Create(std::string_view name, std::string_view description,
                                       std::string_view ownerID, const std::optional<std::string>& parentID,
                                       std::string_view groupType) {
  std::string id = newUuidV4();
  if (auto s = db.exec("INSERT INTO groups_ (id, name, description, owner_id, parent_id, type) VALUES (?, ?, ?, ?, ?, ?)",
                       id, name, description, ownerID, parentID, groupType);
      !s) {
    return fail(std::move(s.error()));
  }
  if (auto s = db.exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, 'admin')", id, ownerID);
      !s) {
    return fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::Group> GroupRepo::GetByID(std::string_view id) {
  return db.queryOne(
      "SELECT id, name, description, owner_id, parent_id, type, created_at, updated_at FROM groups_ WHERE id = ?",
      readGroup, id);
}

Result<std::vector<model::Group>> GroupRepo::List() {
  return db.queryAll(
      "SELECT id, name, description, owner_id, parent_id, type, created_at, updated_at FROM groups_ ORDER BY name",
      readGroup);
}

Result<std::vector<model::Group>> GroupRepo::ListByUser(std::string_view userID) {
  return db.queryAll(
      "SELECT g.id, g.name, g.description, g.owner_id, g.parent_id, g.type, g.created_at, g.updated_at "
      "FROM groups_ g JOIN group_members gm ON gm.group_id = g.id WHERE gm.user_id = ? ORDER BY g.name",
      readGroup, userID);
}

Result<model::Group> GroupRepo::Update(std::string_view id, std::string_view name, std::string_view description,
                                       const std::optional<std::string>& parentID) {
  if (auto s = db.exec("UPDATE groups_ SET name = ?, description = ?, parent_id = ?, updated_at = ? WHERE id = ?",
                       name, description, parentID, Timestamp::now(), id);
      !s) {
    return fail(std::move(s.error()));
  }
  return GetByID(id);
}

Status GroupRepo::Delete(std::string_view id) { return db.exec("DELETE FROM groups_ WHERE id = ?", id); }

Result<int64_t> GroupRepo::CountMembers(std::string_view groupID) {
  return db.queryInt64("SELECT COUNT(*) FROM group_members WHERE group_id = ?", groupID);
}

Result<std::vector<model::GroupMemberInfo>> GroupRepo::ListMembers(std::string_view groupID) {
  return db.queryAll(
      "SELECT gm.user_id, u.email, u.name, gm.role, gm.joined_at FROM group_members gm "
      "JOIN users u ON u.id = gm.user_id WHERE gm.group_id = ? ORDER BY gm.joined_at",
      [](const Row& r) {
        return model::GroupMemberInfo{
            .UserID = r.text(0),
            .Email = r.text(1),
            .Name = r.text(2),
            .Role = r.text(3),
            .JoinedAt = r.time(4),
        };
      },
      groupID);
}

Result<bool> GroupRepo::IsMember(std::string_view groupID, std::string_view userID) {
  auto n = db.queryInt64("SELECT COUNT(*) FROM group_members WHERE group_id = ? AND user_id = ?", groupID, userID);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<model::GroupRole> GroupRepo::GetMemberRole(std::string_view groupID, std::string_view userID) {
  return db.queryText("SELECT role FROM group_members WHERE group_id = ? AND user_id = ?", groupID, userID);
}

Status GroupRepo::AddMember(std::string_view groupID, std::string_view userID, std::string_view role) {
  return db.exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", groupID, userID, role);
}

Status GroupRepo::RemoveMember(std::string_view groupID, std::string_view userID) {
  return db.exec("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", groupID, userID);
}

Status GroupRepo::UpdateMemberRole(std::string_view groupID, std::string_view userID, std::string_view role) {
  return db.exec("UPDATE group_members SET role = ? WHERE group_id = ? AND user_id = ?", role, groupID, userID);
}

Result<model::Group> GroupRepo::GetSystemGroup() {
  return db.queryOne(
      "SELECT id, name, description, owner_id, parent_id, type, created_at, updated_at FROM groups_ "
      "WHERE type = 'system' LIMIT 1",
      readGroup);
}

Result<model::Group> GroupRepo::EnsureSystemGroup(std::string_view ownerID) {
  if (auto existing = GetSystemGroup()) return existing;
  return Create(kSystemGroupName, kSystemGroupDescription, ownerID, std::nullopt, model::GroupTypeSystem);
}

Status GroupRepo::SyncSystemGroupMembers(std::string_view groupID, const std::vector<std::string>& activeUserIDs) {
  std::unordered_set<std::string> wanted(activeUserIDs.begin(), activeUserIDs.end());

  auto current = db.queryAll("SELECT user_id FROM group_members WHERE group_id = ?",
                             [](const Row& r) { return r.text(0); }, groupID);
  if (!current) return fail(std::move(current.error()));
  std::unordered_set<std::string> members(current->begin(), current->end());

  for (const std::string& id : activeUserIDs) {
    if (members.contains(id)) continue;
    if (auto s = db.exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", groupID, id,
                         model::GroupRoleMember);
        !s) {
      return s;
    }
  }
  for (const std::string& id : *current) {
    if (wanted.contains(id)) continue;
    if (auto s = db.exec("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", groupID, id); !s) return s;
  }
  return {};
}

}  // namespace fernlow::store
