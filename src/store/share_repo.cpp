#include "store/share_repo.h"

#include <optional>
#include <string>
#include <unordered_set>

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every share read by ID selects: id, folder_id, user_id, group_id, role,
// created_by, created_at.
model::Share ReadShare(const Row& r) {
  return model::Share{
      .ID = r.Text(0),
      .FolderID = r.Text(1),
      .UserID = r.OptText(2),
      .GroupID = r.OptText(3),
      .Role = r.Text(4),
      .CreatedBy = r.Text(5),
      .CreatedAt = r.Time(6),
  };
}

// The best role among the shares on ?2 to user ?1 or to one of his groups
// (direct memberships plus every ancestor group; the duplicate-removing
// UNION ends the recursion on a cycle of group parents). The same groups
// clause opens the folder listings of FolderRepo.
constexpr std::string_view kShareRoleQuery =
    "WITH RECURSIVE user_groups(gid) AS ( SELECT group_id FROM group_members WHERE user_id = ?1 UNION "
    "SELECT g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ) "
    "SELECT s.role FROM shares s WHERE s.folder_id = ?2 AND (s.user_id = ?1 OR s.group_id IN "
    "(SELECT gid FROM user_groups)) ORDER BY CASE s.role WHEN 'owner' THEN 0 WHEN 'editor' THEN 1 ELSE 2 END "
    "LIMIT 1";

// What the resolution needs of a folder.
struct AccessFacts {
  std::string ownerID;
  std::optional<std::string> spaceID;
  bool restricted = false;
};

Result<AccessFacts> ReadAccessFacts(Querier& q, std::string_view folderID) {
  return q.QueryOne(
      "SELECT owner_id, space_id, restricted FROM folders WHERE id = ?",
      [](const Row& r) { return AccessFacts{r.Text(0), r.OptText(1), r.Boolean(2)}; }, folderID);
}

// The folder's parent; a failed read counts as no parent.
std::optional<std::string> ReadParent(Querier& q, std::string_view folderID) {
  auto parent = q.QueryOne("SELECT parent_id FROM folders WHERE id = ?", [](const Row& r) { return r.OptText(0); },
                           folderID);
  if (!parent) return std::nullopt;
  return *parent;
}

Result<model::Role> ShareRole(Querier& q, std::string_view userID, std::string_view folderID) {
  return q.QueryText(kShareRoleQuery, userID, folderID);
}

Error Forbidden(std::string_view text) { return ForbiddenError(std::string(text)); }

// The resolution of one folder for any number of users. What does not
// depend on the user (the folder, its ancestor chain, its space) is read
// once, on first need, so that asking for a hundred users costs a hundred
// share lookups and not a hundred walks.
class RoleResolution {
 public:
  RoleResolution(Querier& q, std::string_view folderID)
      : q_(q), folderID_(folderID), folder_(ReadAccessFacts(q, folderID)) {}

  Result<model::Role> For(std::string_view userID) {
    if (!folder_) return Fail(folder_.error());
    if (folder_->ownerID == userID) return model::Role(model::RoleOwner);
    auto own = ShareRole(q_, userID, folderID_);
    if (own) return own;
    // Only "no share here" lets the resolution look further; a failed query
    // ends it, like every other database failure.
    if (!own.error().IsNotFound()) return own;
    if (folder_->restricted) return own;  // nothing is inherited into it

    for (const Ancestor& ancestor : Ancestors()) {
      if (ancestor.facts.ownerID == userID) return model::Role(model::RoleOwner);
      if (ancestor.facts.restricted) return Fail(Forbidden("restricted ancestor blocks inheritance"));
      auto inherited = ShareRole(q_, userID, ancestor.id);
      if (inherited || !inherited.error().IsNotFound()) return inherited;
    }

    if (!folder_->spaceID) return Fail(Forbidden("no permission"));
    const Result<AccessFacts>& space = Space();
    if (!space) return Fail(space.error());
    if (space->restricted) return Fail(Forbidden("space is restricted, no inheritance"));
    if (space->ownerID == userID) return model::Role(model::RoleOwner);
    return ShareRole(q_, userID, *folder_->spaceID);
  }

 private:
  struct Ancestor {
    std::string id;
    AccessFacts facts;
  };

  // Nearest first, up to the top, to the first restricted ancestor (which
  // ends every user's walk), to a folder met twice (a cycle of parent
  // links) or to one that cannot be read.
  const std::vector<Ancestor>& Ancestors() {
    if (ancestors_) return *ancestors_;
    ancestors_.emplace();
    std::unordered_set<std::string> seen{folderID_};
    for (auto parent = ReadParent(q_, folderID_); parent; parent = ReadParent(q_, *parent)) {
      if (!seen.insert(*parent).second) break;
      auto facts = ReadAccessFacts(q_, *parent);
      if (!facts) break;
      bool restricted = facts->restricted;
      ancestors_->push_back(Ancestor{*parent, std::move(*facts)});
      if (restricted) break;
    }
    return *ancestors_;
  }

  const Result<AccessFacts>& Space() {
    if (!space_) {
      space_ = q_.QueryOne(
          "SELECT owner_id, restricted FROM folders WHERE id = ?",
          [](const Row& r) { return AccessFacts{r.Text(0), std::nullopt, r.Boolean(1)}; }, *folder_->spaceID);
    }
    return *space_;
  }

  Querier& q_;
  std::string folderID_;
  Result<AccessFacts> folder_;
  std::optional<std::vector<Ancestor>> ancestors_;
  std::optional<Result<AccessFacts>> space_;
};

}  // namespace

Result<model::Share> ShareRepo::Create(std::string_view folderID, std::string_view userID, std::string_view role,
                                       std::string_view createdBy) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)", id,
                       folderID, userID, role, createdBy);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::Share> ShareRepo::CreateGroupShare(std::string_view folderID, std::string_view groupID,
                                                 std::string_view role, std::string_view createdBy) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES (?, ?, ?, ?, ?)", id,
                       folderID, groupID, role, createdBy);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::Share> ShareRepo::GetByID(std::string_view id) {
  return db_.QueryOne("SELECT id, folder_id, user_id, group_id, role, created_by, created_at FROM shares WHERE id = ?",
                     ReadShare, id);
}

Result<std::vector<model::Share>> ShareRepo::ListByFolder(std::string_view folderID) {
  return db_.QueryAll(
      "SELECT s.id, s.folder_id, s.user_id, s.group_id, s.role, s.created_by, s.created_at, u.email, g.name "
      "FROM shares s LEFT JOIN users u ON s.user_id = u.id LEFT JOIN groups_ g ON s.group_id = g.id "
      "WHERE s.folder_id = ?",
      [](const Row& r) {
        model::Share share = ReadShare(r);
        share.UserEmail = r.OptText(7);
        share.GroupName = r.OptText(8);
        return share;
      },
      folderID);
}


Result<model::Role> ShareRepo::GetUserRole(std::string_view folderID, std::string_view userID) {
  // One connection for the whole walk: the statements stay in its cache and
  // the pool is visited once per resolution instead of once per statement.
  // On a Transaction this borrows the transaction's own connection.
  auto lease = db_.Acquire();
  if (!lease) return Fail(std::move(lease.error()));
  return RoleResolution(**lease, folderID).For(userID);
}

std::vector<Result<model::Role>> ShareRepo::GetUserRoles(std::string_view folderID,
                                                         std::span<const std::string> userIDs) {
  std::vector<Result<model::Role>> roles;
  roles.reserve(userIDs.size());
  auto lease = db_.Acquire();
  if (!lease) {
    roles.assign(userIDs.size(), Fail(lease.error()));
    return roles;
  }
  RoleResolution resolution(**lease, folderID);
  for (const std::string& userID : userIDs) roles.push_back(resolution.For(userID));
  return roles;
}

Result<model::Share> ShareRepo::Update(std::string_view id, std::string_view role) {
  if (auto s = db_.Exec("UPDATE shares SET role = ? WHERE id = ?", role, id); !s) return Fail(std::move(s.error()));
  return GetByID(id);
}

Status ShareRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM shares WHERE id = ?", id); }

}  // namespace fernlow::store
