#include "store/share_repo.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/check.h"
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

// The same for many users at once (?1, a JSON array of user IDs): every
// share on folder ?2 that reaches one of them, as (user, role) rows. The
// groups are walked only when the folder carries a group share at all.
constexpr std::string_view kShareRolesQuery =
    "WITH RECURSIVE asked(uid) AS (SELECT value FROM json_each(?1)), "
    "user_groups(uid, gid) AS ( SELECT gm.user_id, gm.group_id FROM group_members gm JOIN asked a ON gm.user_id = "
    "a.uid WHERE EXISTS (SELECT 1 FROM shares WHERE folder_id = ?2 AND group_id IS NOT NULL) UNION "
    "SELECT ug.uid, g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ) "
    "SELECT s.user_id, s.role FROM shares s JOIN asked a ON s.user_id = a.uid WHERE s.folder_id = ?2 "
    "UNION ALL SELECT ug.uid, s.role FROM shares s JOIN user_groups ug ON s.group_id = ug.gid WHERE s.folder_id = ?2";

// What the resolution needs of a folder.
struct AccessFacts {
  std::string ownerID;
  std::optional<std::string> spaceID;
  bool restricted = false;
  std::optional<std::string> parentID;
};

// A folder being deleted is not found: no one holds a role on it any more.
Result<AccessFacts> ReadAccessFacts(Querier& q, std::string_view folderID) {
  return q.QueryOne(
      "SELECT owner_id, space_id, restricted, parent_id FROM folders WHERE id = ? AND deleting_by IS NULL",
      [](const Row& r) { return AccessFacts{r.Text(0), r.OptText(1), r.Boolean(2), r.OptText(3)}; }, folderID);
}

Result<model::Role> ShareRole(Querier& q, std::string_view userID, std::string_view folderID) {
  return q.QueryText(kShareRoleQuery, userID, folderID);
}

Error Forbidden(std::string_view text) { return ForbiddenError(std::string(text)); }

// ShareRole for each of `userIDs` on the folder, by position, in one query:
// the best role reaching each user, NotFound where none does; the query's
// failure for all of them when it fails.
std::vector<Result<model::Role>> ShareRoles(Querier& q, std::span<const std::string> userIDs,
                                            std::string_view folderID) {
  auto rows = q.QueryAll(
      kShareRolesQuery, [](const Row& r) { return std::pair<std::string, std::string>(r.Text(0), r.Text(1)); },
      JsonTextList(userIDs), folderID);
  if (!rows) return std::vector<Result<model::Role>>(userIDs.size(), Fail(rows.error()));
  // The order of the single lookup: owner, then editor, then anything else.
  auto rank = [](std::string_view role) { return role == model::RoleOwner ? 0 : role == model::RoleEditor ? 1 : 2; };
  std::unordered_map<std::string_view, std::string_view> best;
  for (const auto& [user, role] : *rows) {
    auto [it, added] = best.emplace(user, role);
    if (!added && rank(role) < rank(it->second)) it->second = role;
  }
  std::vector<Result<model::Role>> roles;
  roles.reserve(userIDs.size());
  for (const std::string& id : userIDs) {
    auto it = best.find(id);
    if (it == best.end()) roles.emplace_back(Fail(NotFoundError()));
    else roles.emplace_back(model::Role(it->second));
  }
  return roles;
}

// What a walk up the ancestors decides for a user: a role or a refusal, or
// nothing when it ends undecided and the folder's space decides.
using WalkOutcome = std::optional<Result<model::Role>>;

// The folder as an ancestor of the one resolved: its owner owns everything
// below, a restriction stops inheritance, else its best share counts.
// `share` gives the folder's share lookup for the user; it is asked only
// when ownership and restriction leave the question open.
template <typename ShareLookup>
WalkOutcome AsAncestor(const AccessFacts& facts, std::string_view userID, ShareLookup&& share) {
  if (facts.ownerID == userID) return Result<model::Role>(model::RoleOwner);
  if (facts.restricted) return Result<model::Role>(Fail(Forbidden("restricted ancestor blocks inheritance")));
  // Only "no share here" lets the walk go on; a failed query ends it, like
  // every other database failure.
  Result<model::Role> found = share();
  if (found || !found.error().IsNotFound()) return found;
  return std::nullopt;
}

// The last level: the folder's space, unless restricted.
Result<model::Role> FromSpace(Querier& q, std::string_view userID, const std::optional<std::string>& spaceID,
                              const Result<AccessFacts>& space) {
  if (!spaceID) return Fail(Forbidden("no permission"));
  if (!space) return Fail(space.error());
  if (space->restricted) return Fail(Forbidden("space is restricted, no inheritance"));
  if (space->ownerID == userID) return model::Role(model::RoleOwner);
  return ShareRole(q, userID, *spaceID);
}

Result<AccessFacts> ReadSpaceFacts(Querier& q, const std::optional<std::string>& spaceID) {
  if (!spaceID) return Fail(NotFoundError());
  return ReadAccessFacts(q, *spaceID);
}

// The resolution of one folder for any number of users. What does not
// depend on the user (the folder, its ancestor chain, its space) is read
// once, on first need, so that asking for a hundred users costs a hundred
// share lookups and not a hundred walks.
class RoleResolution {
 public:
  RoleResolution(Querier& q, std::string_view folderID)
      : q_(q), folderID_(folderID), folder_(ReadAccessFacts(q, folderID)) {}

  const Result<AccessFacts>& Folder() const { return folder_; }

  // The user's role. `own` is the user's share lookup on the folder, when
  // the caller made it already.
  Result<model::Role> For(std::string_view userID, std::optional<Result<model::Role>> own = std::nullopt) {
    if (!folder_) return Fail(folder_.error());
    if (folder_->ownerID == userID) return model::Role(model::RoleOwner);
    if (!own) own = ShareRole(q_, userID, folderID_);
    if (*own || !own->error().IsNotFound()) return *own;
    if (folder_->restricted) return *own;  // nothing is inherited into it
    if (WalkOutcome above = Above(userID)) return *above;
    return FromSpace(q_, userID, folder_->spaceID, Space());
  }

  // For() of every user, level by level: at each level one query answers
  // for all the users still undecided, so a hundred users cost a few
  // queries rather than a hundred walks. The same order of tests per user
  // as For(), so the same answers.
  std::vector<Result<model::Role>> ForAll(std::span<const std::string> userIDs) {
    std::vector<std::optional<Result<model::Role>>> decided(userIDs.size());
    if (!folder_) return std::vector<Result<model::Role>>(userIDs.size(), Fail(folder_.error()));
    std::vector<size_t> open;
    for (size_t i = 0; i < userIDs.size(); ++i) {
      if (folder_->ownerID == userIDs[i]) decided[i] = model::Role(model::RoleOwner);
      else open.push_back(i);
    }
    // Asks the folder's shares for the open users; a share found or a failed
    // lookup decides; `restricted` decides the rest as "no share here".
    auto byShares = [&](std::string_view folderID, bool restricted) {
      std::vector<std::string> users;
      users.reserve(open.size());
      for (size_t i : open) users.push_back(userIDs[i]);
      std::vector<Result<model::Role>> found = ShareRoles(q_, users, folderID);
      std::vector<size_t> still;
      for (size_t k = 0; k < open.size(); ++k) {
        if (found[k] || !found[k].error().IsNotFound() || restricted) decided[open[k]] = std::move(found[k]);
        else still.push_back(open[k]);
      }
      open = std::move(still);
    };
    if (!open.empty()) byShares(folderID_, folder_->restricted);
    for (const Ancestor& ancestor : Ancestors()) {
      if (open.empty()) break;
      std::erase_if(open, [&](size_t i) {
        if (ancestor.facts.ownerID != userIDs[i]) return false;
        decided[i] = model::Role(model::RoleOwner);
        return true;
      });
      if (ancestor.facts.restricted) {
        for (size_t i : open) decided[i] = Fail(Forbidden("restricted ancestor blocks inheritance"));
        open.clear();
        break;
      }
      if (!open.empty()) byShares(ancestor.id, false);
    }
    if (!open.empty()) {
      const Result<AccessFacts>& space = Space();
      const bool sharesDecide = folder_->spaceID && space && !space->restricted;
      std::erase_if(open, [&](size_t i) {
        if (sharesDecide && space->ownerID != userIDs[i]) return false;
        decided[i] = FromSpace(q_, userIDs[i], folder_->spaceID, space);
        return true;
      });
      if (!open.empty()) byShares(*folder_->spaceID, true);
    }
    std::vector<Result<model::Role>> roles;
    roles.reserve(decided.size());
    for (auto& role : decided) roles.push_back(std::move(*role));
    return roles;
  }

  // What the ancestors decide for the user, nearest first.
  WalkOutcome Above(std::string_view userID) {
    for (const Ancestor& ancestor : Ancestors()) {
      auto share = [&] { return ShareRole(q_, userID, ancestor.id); };
      if (WalkOutcome step = AsAncestor(ancestor.facts, userID, share)) return step;
    }
    return std::nullopt;
  }

  // The folders the walk above passes, nearest first.
  std::unordered_set<std::string> AncestorIDs() {
    std::unordered_set<std::string> ids;
    for (const Ancestor& ancestor : Ancestors()) ids.insert(ancestor.id);
    return ids;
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
    if (!folder_) return *ancestors_;
    std::unordered_set<std::string> seen{folderID_};
    for (std::optional<std::string> parent = folder_->parentID; parent;) {
      if (!seen.insert(*parent).second) break;
      auto facts = ReadAccessFacts(q_, *parent);
      if (!facts) break;
      const bool restricted = facts->restricted;
      std::optional<std::string> next = facts->parentID;
      ancestors_->push_back(Ancestor{*parent, std::move(*facts)});
      if (restricted) break;
      parent = std::move(next);
    }
    return *ancestors_;
  }

  const Result<AccessFacts>& Space() {
    if (!space_) space_ = ReadSpaceFacts(q_, folder_->spaceID);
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
  auto lease = db_.Acquire();
  if (!lease) return std::vector<Result<model::Role>>(userIDs.size(), Fail(lease.error()));
  return RoleResolution(**lease, folderID).ForAll(userIDs);
}

std::vector<Result<model::Role>> ShareRepo::GetUserRolesInTree(std::string_view userID,
                                                              std::span<const TreeFolder> folders) {
  std::vector<Result<model::Role>> roles;
  roles.reserve(folders.size());
  auto lease = db_.Acquire();
  if (!lease) {
    roles.assign(folders.size(), Fail(lease.error()));
    return roles;
  }
  Querier& q = **lease;
  // For each folder, what its walk gives the folders right below it: the
  // folder as their nearest ancestor, then the walk above it.
  std::vector<WalkOutcome> walks(folders.size());
  // Every folder some exact walk passed above the tree.
  std::unordered_set<std::string> walkedAbove;
  std::unordered_map<std::string, Result<AccessFacts>> spaces;
  for (size_t i = 0; i < folders.size(); ++i) {
    const TreeFolder& folder = folders[i];
    std::optional<size_t> parent = folder.Parent;
    // Parents come first. Should a caller break that, the optimised build
    // resolves the folder alone rather than read a walk not yet made.
    FERNLOW_DCHECK(!parent || *parent < i);
    if (parent && *parent >= i) parent.reset();
    auto facts = ReadAccessFacts(q, folder.ID);
    // The walk of the folder above carries over only when it is this
    // folder's parent indeed and no walk above the tree passes this folder
    // (a cycle of parent links); otherwise the folder is resolved on its
    // own, exactly as GetUserRole does.
    const bool carries =
        parent && facts && facts->parentID == folders[*parent].ID && !walkedAbove.contains(folder.ID);
    if (!carries) {
      RoleResolution alone(q, folder.ID);
      auto own = ShareRole(q, userID, folder.ID);
      roles.push_back(alone.For(userID, own));
      if (alone.Folder()) {
        walks[i] = AsAncestor(*alone.Folder(), userID, [&] { return own; });
        if (!walks[i]) walks[i] = alone.Above(userID);
      }
      walkedAbove.merge(alone.AncestorIDs());
      continue;
    }
    if (facts->ownerID == userID) {
      roles.emplace_back(model::Role(model::RoleOwner));
      walks[i] = Result<model::Role>(model::RoleOwner);
      continue;
    }
    auto own = ShareRole(q, userID, folder.ID);
    walks[i] = AsAncestor(*facts, userID, [&] { return own; });
    if (!walks[i]) walks[i] = walks[*parent];
    if (own || !own.error().IsNotFound() || facts->restricted) {
      roles.push_back(std::move(own));
      continue;
    }
    if (walks[*parent]) {
      roles.push_back(*walks[*parent]);
      continue;
    }
    auto space = spaces.find(facts->spaceID.value_or(""));
    if (space == spaces.end())
      space = spaces.emplace(facts->spaceID.value_or(""), ReadSpaceFacts(q, facts->spaceID)).first;
    roles.push_back(FromSpace(q, userID, facts->spaceID, space->second));
  }
  return roles;
}

Result<model::Share> ShareRepo::Update(std::string_view id, std::string_view role) {
  if (auto s = db_.Exec("UPDATE shares SET role = ? WHERE id = ?", role, id); !s) return Fail(std::move(s.error()));
  return GetByID(id);
}

Status ShareRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM shares WHERE id = ?", id); }

}  // namespace fernlow::store
