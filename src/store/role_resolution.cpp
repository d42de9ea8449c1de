#include "store/role_resolution.h"

#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/check.h"
#include "model/role.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// The groups of each user in asked(uid), which the statement defines
// before this, as (user, group) rows: his direct memberships, then every
// group above them (the duplicate-removing UNION ends the recursion on a
// cycle of group parents). The groups are walked only when folder ?2
// carries a group share at all.
#define FERNLOW_USER_GROUPS_CLAUSE                                                                                \
  "user_groups(uid, gid) AS ( SELECT gm.user_id, gm.group_id FROM group_members gm JOIN asked a ON gm.user_id = " \
  "a.uid WHERE EXISTS (SELECT 1 FROM shares WHERE folder_id = ?2 AND group_id IS NOT NULL) UNION "                \
  "SELECT ug.uid, g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ) "

// The roles of every share on folder ?2 that reaches the user ?1: to him,
// or to one of his groups.
constexpr std::string_view kShareRoleQuery =
    "WITH RECURSIVE asked(uid) AS (SELECT ?1), " FERNLOW_USER_GROUPS_CLAUSE
    "SELECT s.role FROM shares s WHERE s.folder_id = ?2 AND (s.user_id = ?1 OR s.group_id IN "
    "(SELECT gid FROM user_groups))";

// The same for many users at once (?1, a JSON array of user IDs), as
// (user, role) rows.
constexpr std::string_view kShareRolesQuery =
    "WITH RECURSIVE asked(uid) AS (SELECT value FROM json_each(?1)), " FERNLOW_USER_GROUPS_CLAUSE
    "SELECT s.user_id, s.role FROM shares s JOIN asked a ON s.user_id = a.uid WHERE s.folder_id = ?2 "
    "UNION ALL SELECT ug.uid, s.role FROM shares s JOIN user_groups ug ON s.group_id = ug.gid WHERE s.folder_id = ?2";

#undef FERNLOW_USER_GROUPS_CLAUSE

// The roles of every share on any of the folders ?2 (a JSON array of folder
// IDs) that reaches the user ?1, as (folder, role) rows: a tree's own
// shares in one query.
constexpr std::string_view kTreeShareRolesQuery =
    "WITH RECURSIVE user_groups(gid) AS ( SELECT group_id FROM group_members WHERE user_id = ?1 UNION "
    "SELECT g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ) "
    "SELECT s.folder_id, s.role FROM shares s WHERE s.folder_id IN (SELECT value FROM json_each(?2)) AND "
    "(s.user_id = ?1 OR s.group_id IN (SELECT gid FROM user_groups))";

// What the resolution needs of a folder.
struct AccessFacts {
  std::string id;
  std::string ownerID;
  std::optional<std::string> spaceID;
  bool restricted = false;
  std::optional<std::string> parentID;
};

// A folder being deleted is not found: no one holds a role on it any more.
Result<AccessFacts> ReadAccessFacts(Querier& q, std::string_view folderID) {
  return q.QueryOne(
      "SELECT owner_id, space_id, restricted, parent_id FROM folders WHERE id = ? AND deleting_by IS NULL",
      [folderID](const Row& r) {
        return AccessFacts{std::string(folderID), r.Text(0), r.OptText(1), r.Boolean(2), r.OptText(3)};
      },
      folderID);
}

// ReadAccessFacts of each folder (a JSON array of IDs) in one query, by ID;
// a folder that is not there, or is being deleted, is left out.
Result<std::unordered_map<std::string, AccessFacts>> ReadAccessFactsOf(Querier& q, std::string_view folderIDs) {
  auto rows = q.QueryAll(
      "SELECT id, owner_id, space_id, restricted, parent_id FROM folders WHERE id IN (SELECT value FROM "
      "json_each(?)) AND deleting_by IS NULL",
      [](const Row& r) { return AccessFacts{r.Text(0), r.Text(1), r.OptText(2), r.Boolean(3), r.OptText(4)}; },
      folderIDs);
  if (!rows) return Fail(std::move(rows.error()));
  std::unordered_map<std::string, AccessFacts> byID;
  for (AccessFacts& facts : *rows) {
    std::string id = facts.id;
    byID.emplace(std::move(id), std::move(facts));
  }
  return byID;
}

Error Forbidden(std::string_view text) { return ForbiddenError(std::string(text)); }

// The facts of a folder's space; a folder in no space has no space to
// inherit from.
Result<AccessFacts> ReadSpaceFacts(Querier& q, const std::optional<std::string>& spaceID) {
  if (!spaceID) return Fail(Forbidden("no permission"));
  return ReadAccessFacts(q, *spaceID);
}

// The strongest role the shares on the folder give the user; NotFound when
// none reaches him.
Result<model::Role> ShareRole(Querier& q, std::string_view userID, std::string_view folderID) {
  auto roles = q.QueryAll(kShareRoleQuery, [](const Row& r) { return ReadEnum<model::Role>(r, 0); }, userID, folderID);
  if (!roles) return Fail(std::move(roles.error()));
  if (roles->empty()) return Fail(NotFoundError());
  model::Role best = roles->front();
  for (model::Role role : *roles) best = model::Strongest(best, role);
  return best;
}

// A (user or folder, role) row of the queries that answer for many.
Result<std::pair<std::string, model::Role>> ReadKeyedRole(const Row& r) {
  auto role = ReadEnum<model::Role>(r, 1);
  if (!role) return Fail(std::move(role.error()));
  return std::pair(r.Text(0), *role);
}

// The strongest role of each key among such rows.
std::unordered_map<std::string, model::Role> StrongestByKey(std::vector<std::pair<std::string, model::Role>> rows) {
  std::unordered_map<std::string, model::Role> best;
  for (auto& [key, role] : rows) {
    auto [it, added] = best.emplace(std::move(key), role);
    if (!added) it->second = model::Strongest(it->second, role);
  }
  return best;
}

// ShareRole of one user on each folder (a JSON array of IDs), in one
// query: the folders whose shares reach him, each with its strongest role.
Result<std::unordered_map<std::string, model::Role>> ShareRolesOf(Querier& q, std::string_view userID,
                                                                  std::string_view folderIDs) {
  auto rows = q.QueryAll(kTreeShareRolesQuery, ReadKeyedRole, userID, folderIDs);
  if (!rows) return Fail(std::move(rows.error()));
  return StrongestByKey(std::move(*rows));
}

// ShareRole for each of `userIDs`, by position, in one query; the query's
// failure for all of them when it fails.
std::vector<Result<model::Role>> ShareRoles(Querier& q, std::span<const std::string> userIDs,
                                            std::string_view folderID) {
  auto rows = q.QueryAll(kShareRolesQuery, ReadKeyedRole, JsonTextList(userIDs), folderID);
  if (!rows) return std::vector<Result<model::Role>>(userIDs.size(), Fail(rows.error()));
  const std::unordered_map<std::string, model::Role> best = StrongestByKey(std::move(*rows));
  std::vector<Result<model::Role>> roles;
  roles.reserve(userIDs.size());
  for (const std::string& id : userIDs) {
    auto it = best.find(id);
    if (it == best.end()) roles.emplace_back(Fail(NotFoundError()));
    else roles.emplace_back(it->second);
  }
  return roles;
}

// The access rule, one level at a time. Each way of walking the levels (one
// user, many users, a tree) asks these and nothing else, so all of them
// answer alike.

// The levels of a folder's resolution, nearest first.
enum class Level { Folder, Ancestor, Space };

// A level's answer for a user: his role or a refusal, or nullopt when the
// level leaves the question to the next one.
using Decision = std::optional<Result<model::Role>>;

// What ownership and restriction decide, before the level's shares are
// asked. The owner of the folder or of an ancestor holds "owner"; a
// restricted ancestor passes nothing down; a restricted space passes nothing
// down even to its owner.
Decision BeforeShares(Level level, const AccessFacts& facts, std::string_view userID) {
  if (level == Level::Space && facts.restricted) return Fail(Forbidden("space is restricted, no inheritance"));
  if (facts.ownerID == userID) return model::Role::Owner;
  if (level == Level::Ancestor && facts.restricted) return Fail(Forbidden("restricted ancestor blocks inheritance"));
  return std::nullopt;
}

// What the level's best share (`share`, the lookup's answer) decides: a
// share found, or a lookup that failed, decides; "no share here" goes on to
// the next level, except on a restricted folder (nothing is inherited into
// it) and at the space (the last level).
Decision AfterShares(Level level, const AccessFacts& facts, Result<model::Role> share) {
  if (share || !share.error().IsNotFound()) return share;
  if (level == Level::Space || (level == Level::Folder && facts.restricted)) return share;
  return std::nullopt;
}

// Both, for one user: `share(facts)` is asked only when ownership and
// restriction leave the question open.
template <typename ShareLookup>
Decision Decide(Level level, const AccessFacts& facts, std::string_view userID, ShareLookup&& share) {
  if (Decision decided = BeforeShares(level, facts, userID)) return decided;
  return AfterShares(level, facts, share(facts));
}

// The facts of each space met, by its ID ("" for none), read once.
using SpaceFacts = std::unordered_map<std::string, Result<AccessFacts>>;

// The levels of one folder for any number of users. What does not depend on
// the user (the folder, its ancestor chain, its space) is read once, on
// first need, so that asking for a hundred users costs a hundred share
// lookups and not a hundred walks.
class FolderLevels {
 public:
  FolderLevels(Querier& q, Result<AccessFacts> folder, SpaceFacts& spaces)
      : q_(q), folder_(std::move(folder)), spaces_(spaces) {}

  // The user's role. `above`, when given, stands for what the ancestors
  // decide (a tree walk hands down its parent's); else the ancestors are
  // walked.
  Result<model::Role> For(std::string_view userID, const std::optional<Decision>& above = std::nullopt) {
    if (!folder_) return Fail(folder_.error());
    auto own = [&](const AccessFacts&) { return OwnShare(userID); };
    if (Decision decided = Decide(Level::Folder, *folder_, userID, own)) return std::move(*decided);
    if (Decision decided = above ? *above : Above(userID)) return std::move(*decided);
    const Result<AccessFacts>& space = Space();
    if (!space) return Fail(space.error());
    // The space is the last level: Decide answers every user there.
    return *Decide(Level::Space, *space, userID, [&](const AccessFacts& s) { return ShareRole(q_, userID, s.id); });
  }

  // What the folder hands down to the folders right below it: itself as
  // their nearest ancestor, then what lies above it (`above` as for For).
  // Nothing when it cannot be read: the walk ends there, as it ends at any
  // ancestor that cannot be read.
  Decision AsParent(std::string_view userID, const std::optional<Decision>& above = std::nullopt) {
    if (!folder_) return std::nullopt;
    auto own = [&](const AccessFacts&) { return OwnShare(userID); };
    if (Decision decided = Decide(Level::Ancestor, *folder_, userID, own)) return decided;
    return above ? *above : Above(userID);
  }

  // For() of every user, level by level: at each level one query answers
  // for all the users still undecided.
  std::vector<Result<model::Role>> ForAll(std::span<const std::string> userIDs) {
    if (!folder_) return std::vector<Result<model::Role>>(userIDs.size(), Fail(folder_.error()));
    std::vector<Decision> decided(userIDs.size());
    std::vector<size_t> open(userIDs.size());
    std::iota(open.begin(), open.end(), size_t{0});
    auto decideLevel = [&](Level level, const AccessFacts& facts) {
      std::vector<size_t> asking;
      std::vector<std::string> users;
      for (size_t i : open) {
        if (Decision d = BeforeShares(level, facts, userIDs[i])) {
          decided[i] = std::move(d);
        } else {
          asking.push_back(i);
          users.push_back(userIDs[i]);
        }
      }
      open.clear();
      if (asking.empty()) return;
      std::vector<Result<model::Role>> found = ShareRoles(q_, users, facts.id);
      for (size_t k = 0; k < asking.size(); ++k) {
        if (Decision d = AfterShares(level, facts, std::move(found[k]))) decided[asking[k]] = std::move(d);
        else open.push_back(asking[k]);
      }
    };
    decideLevel(Level::Folder, *folder_);
    for (const AccessFacts& ancestor : Ancestors()) {
      if (open.empty()) break;
      decideLevel(Level::Ancestor, ancestor);
    }
    if (!open.empty()) {
      const Result<AccessFacts>& space = Space();
      if (space) {
        decideLevel(Level::Space, *space);
      } else {
        for (size_t i : open) decided[i] = Fail(space.error());
      }
    }
    std::vector<Result<model::Role>> roles;
    roles.reserve(decided.size());
    for (Decision& role : decided) roles.push_back(std::move(*role));
    return roles;
  }

  // The user's best share on the folder itself, when it was read already
  // (a tree reads its folders' shares all at once).
  void KnowOwnShare(std::string_view userID, Result<model::Role> share) {
    own_.emplace(std::string(userID), std::move(share));
  }

  // The folders the walk above passes.
  std::unordered_set<std::string> AncestorIDs() {
    std::unordered_set<std::string> ids;
    for (const AccessFacts& ancestor : Ancestors()) ids.insert(ancestor.id);
    return ids;
  }

 private:
  // What the ancestors decide for the user, nearest first.
  Decision Above(std::string_view userID) {
    auto shares = [&](const AccessFacts& ancestor) { return ShareRole(q_, userID, ancestor.id); };
    for (const AccessFacts& ancestor : Ancestors()) {
      if (Decision decided = Decide(Level::Ancestor, ancestor, userID, shares)) return decided;
    }
    return std::nullopt;
  }

  // The user's best share on the folder itself, asked once for For and
  // AsParent together.
  Result<model::Role> OwnShare(std::string_view userID) {
    if (!own_ || own_->first != userID) own_.emplace(std::string(userID), ShareRole(q_, userID, folder_->id));
    return own_->second;
  }

  // Nearest first, up to the top, to the first restricted ancestor (which
  // ends every user's walk), to a folder met twice (a cycle of parent
  // links) or to one that cannot be read.
  const std::vector<AccessFacts>& Ancestors() {
    if (ancestors_) return *ancestors_;
    ancestors_.emplace();
    if (!folder_) return *ancestors_;
    std::unordered_set<std::string> seen{folder_->id};
    for (std::optional<std::string> parent = folder_->parentID; parent;) {
      if (!seen.insert(*parent).second) break;
      auto facts = ReadAccessFacts(q_, *parent);
      if (!facts) break;
      const bool restricted = facts->restricted;
      parent = facts->parentID;
      ancestors_->push_back(std::move(*facts));
      if (restricted) break;
    }
    return *ancestors_;
  }

  const Result<AccessFacts>& Space() {
    const std::string key = folder_->spaceID.value_or("");
    auto it = spaces_.find(key);
    if (it == spaces_.end()) it = spaces_.emplace(key, ReadSpaceFacts(q_, folder_->spaceID)).first;
    return it->second;
  }

  Querier& q_;
  Result<AccessFacts> folder_;
  SpaceFacts& spaces_;
  std::optional<std::vector<AccessFacts>> ancestors_;
  std::optional<std::pair<std::string, Result<model::Role>>> own_;
};

}  // namespace

Result<model::Role> RoleResolution::GetUserRole(std::string_view folderID, std::string_view userID) {
  // One connection for the whole walk: the statements stay in its cache and
  // the pool is visited once per resolution instead of once per statement.
  // On a Transaction this borrows the transaction's own connection.
  auto lease = db_.Acquire();
  if (!lease) return Fail(std::move(lease.error()));
  SpaceFacts spaces;
  return FolderLevels(**lease, ReadAccessFacts(**lease, folderID), spaces).For(userID);
}

std::vector<Result<model::Role>> RoleResolution::GetUserRoles(std::string_view folderID,
                                                              std::span<const std::string> userIDs) {
  auto lease = db_.Acquire();
  if (!lease) return std::vector<Result<model::Role>>(userIDs.size(), Fail(lease.error()));
  SpaceFacts spaces;
  return FolderLevels(**lease, ReadAccessFacts(**lease, folderID), spaces).ForAll(userIDs);
}

std::vector<Result<model::Role>> RoleResolution::GetUserRolesInTree(std::string_view userID,
                                                                    std::span<const TreeFolder> folders) {
  std::vector<Result<model::Role>> roles;
  roles.reserve(folders.size());
  auto lease = db_.Acquire();
  if (!lease) {
    roles.assign(folders.size(), Fail(lease.error()));
    return roles;
  }
  Querier& q = **lease;
  // The tree's own folders that came without their facts, and the user's
  // shares on all of them: two queries for the whole tree; only the walks
  // above it read folder by folder.
  std::vector<std::string> ids, unread;
  ids.reserve(folders.size());
  for (const TreeFolder& folder : folders) {
    ids.push_back(folder.ID);
    if (!folder.Facts) unread.push_back(folder.ID);
  }
  std::unordered_map<std::string, AccessFacts> read;
  if (!unread.empty()) {
    auto facts = ReadAccessFactsOf(q, JsonTextList(unread));
    if (!facts) {
      roles.assign(folders.size(), Fail(facts.error()));
      return roles;
    }
    read = std::move(*facts);
  }
  auto treeShares = ShareRolesOf(q, userID, JsonTextList(ids));
  auto factsOf = [&](const TreeFolder& folder) -> Result<AccessFacts> {
    if (const auto& given = folder.Facts) {
      return AccessFacts{folder.ID, given->OwnerID, given->SpaceID, given->Restricted, given->ParentID};
    }
    auto it = read.find(folder.ID);
    if (it == read.end()) return Fail(NotFoundError());
    return it->second;
  };
  auto shareOf = [&](const std::string& id) -> Result<model::Role> {
    if (!treeShares) return Fail(treeShares.error());
    auto it = treeShares->find(id);
    if (it == treeShares->end()) return Fail(NotFoundError());
    return it->second;
  };
  // For each folder, what it hands down to the folders right below it.
  std::vector<Decision> handedDown(folders.size());
  // Every folder some walk of its own passed above the tree.
  std::unordered_set<std::string> walkedAbove;
  SpaceFacts spaces;
  for (size_t i = 0; i < folders.size(); ++i) {
    const TreeFolder& folder = folders[i];
    std::optional<size_t> parent = folder.Parent;
    // Parents come first. Should a caller break that, the optimised build
    // resolves the folder alone rather than read a walk not yet made.
    FERNLOW_DCHECK(!parent || *parent < i);
    if (parent && *parent >= i) parent.reset();
    auto facts = factsOf(folder);
    // What the folder above hands down stands for the walk above this one
    // only when it is this folder's parent indeed and no walk above the
    // tree passes this folder (a cycle of parent links); otherwise the
    // folder walks up on its own, exactly as GetUserRole does.
    const bool carries = parent && facts && facts->parentID == folders[*parent].ID && !walkedAbove.contains(folder.ID);
    std::optional<Decision> above;
    if (carries) above = handedDown[*parent];
    FolderLevels levels(q, std::move(facts), spaces);
    levels.KnowOwnShare(userID, shareOf(folder.ID));
    roles.push_back(levels.For(userID, above));
    handedDown[i] = levels.AsParent(userID, above);
    if (!carries) walkedAbove.merge(levels.AncestorIDs());
  }
  return roles;
}

}  // namespace fernlow::store
