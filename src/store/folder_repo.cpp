#include "store/folder_repo.h"

#include "base/time.h"
#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

Result<model::Folder> ReadFolder(const Row& r) {
  auto spaceType = ReadEnum<model::SpaceType>(r, 6);
  if (!spaceType) return Fail(std::move(spaceType.error()));
  return model::Folder{
      .ID = r.Text(0),
      .Name = r.Text(1),
      .Path = r.Text(2),
      .OwnerID = r.Text(3),
      .ParentID = r.OptText(4),
      .SpaceID = r.OptText(5),
      .SpaceType = *spaceType,
      .Restricted = r.Boolean(7),
      .MerkleHash = r.Text(8),
      .CreatedAt = r.Time(9),
      .UpdatedAt = r.Time(10),
  };
}

namespace {

// The groups of ?1 (a user): direct memberships plus every ancestor group.
// The duplicate-removing UNION ends the recursion even on a cycle of group
// parents.
#define FERNLOW_USER_GROUPS_CLAUSE                                                                    \
  "WITH RECURSIVE user_groups(gid) AS ( SELECT group_id FROM group_members WHERE user_id = ?1 UNION " \
  "SELECT g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ) "

constexpr std::string_view kListByParent = FERNLOW_USER_GROUPS_CLAUSE
    "SELECT DISTINCT f.id, f.name, f.path, f.owner_id, f.parent_id, f.space_id, f.space_type, f.restricted, "
    "f.merkle_hash, f.created_at, f.updated_at FROM folders f LEFT JOIN shares s ON s.folder_id = f.id AND "
    "(s.user_id = ?1 OR s.group_id IN (SELECT gid FROM user_groups)) WHERE f.parent_id IS ?2 AND "
    "f.deleting_by IS NULL AND (f.owner_id = ?1 OR s.id IS NOT NULL) ORDER BY f.name";

constexpr std::string_view kListSpaces = FERNLOW_USER_GROUPS_CLAUSE
    "SELECT DISTINCT f.id, f.name, f.path, f.owner_id, f.parent_id, f.space_id, f.space_type, f.restricted, "
    "f.merkle_hash, f.created_at, f.updated_at FROM folders f LEFT JOIN shares s ON s.folder_id = f.id AND "
    "(s.user_id = ?1 OR s.group_id IN (SELECT gid FROM user_groups)) WHERE f.space_type != ?2 AND "
    "f.deleting_by IS NULL AND (f.owner_id = ?1 OR s.id IS NOT NULL) ORDER BY f.name";

#undef FERNLOW_USER_GROUPS_CLAUSE

// The folders below ?1 are found through parent links rather than by path,
// because paths are unique only per owner: another owner's folder, or one in
// another space, may carry the same path text and must keep it. The prefix
// test compares characters with `=` (no LIKE, so '%' and '_' in a name are
// plain characters), and length()/substr() both count characters, so the
// cut falls exactly after the old prefix.
constexpr std::string_view kUpdateChildPaths =
    "WITH RECURSIVE below(id) AS ( SELECT id FROM folders WHERE parent_id = ?1 UNION "
    "SELECT f.id FROM folders f JOIN below b ON f.parent_id = b.id ) "
    "UPDATE folders SET path = ?3 || substr(path, length(?2) + 1) "
    "WHERE id IN (SELECT id FROM below) AND substr(path, 1, length(?2) + 1) = ?2 || '/'";

// The folder ?1 and everything below it. UNION (not UNION ALL) drops a row
// already produced, so a stored cycle of parent links ends the recursion.
#define FERNLOW_SUBTREE_CLAUSE \
  "WITH RECURSIVE subtree(id) AS ( SELECT ?1 UNION SELECT f.id FROM folders f JOIN subtree s ON f.parent_id = s.id ) "

// SQLite works off a recursive query's queue first in, first out, so rows
// come breadth first.
constexpr std::string_view kListSubtreeIDs = FERNLOW_SUBTREE_CLAUSE "SELECT id FROM subtree";

constexpr std::string_view kSetSubtreeSpace = FERNLOW_SUBTREE_CLAUSE
    "UPDATE folders SET space_id = ?2 WHERE id IN (SELECT id FROM subtree) AND space_id IS NOT ?2";

// Folders a deletion already marked keep their mark: their own deletion
// goes on, and this one takes their rows too.
constexpr std::string_view kMarkDeleting = FERNLOW_SUBTREE_CLAUSE
    "UPDATE folders SET deleting_by = ?2 WHERE id IN (SELECT id FROM subtree) AND deleting_by IS NULL";

constexpr std::string_view kUnmarkDeleting = FERNLOW_SUBTREE_CLAUSE
    "UPDATE folders SET deleting_by = NULL WHERE id IN (SELECT id FROM subtree) AND deleting_by = ?2";

#undef FERNLOW_SUBTREE_CLAUSE

// The folder ?1 and every unmarked folder below it; a marked folder's
// subtree is marked whole, so the walk stops at it.
constexpr std::string_view kListSubtree =
    "WITH RECURSIVE subtree(id) AS ( SELECT id FROM folders WHERE id = ?1 AND deleting_by IS NULL UNION "
    "SELECT f.id FROM folders f JOIN subtree s ON f.parent_id = s.id WHERE f.deleting_by IS NULL ) "
    "SELECT id, name, path, owner_id, parent_id, space_id, space_type, restricted, merkle_hash, created_at, "
    "updated_at FROM folders WHERE id IN (SELECT id FROM subtree) ORDER BY name";

// The depth of ?1 (its chain up to the top, itself included; UNION ends a
// cycle) plus the levels below it, and the longest path in bytes among it
// and its descendants. The walk down counts levels, so it cannot drop
// repeated rows: it stops ?2 levels down instead, which ends a cycle and is
// deep enough to tell that a bound of ?2 levels is passed.
constexpr std::string_view kMeasureSubtree =
    "WITH RECURSIVE chain(id) AS ( SELECT ?1 UNION SELECT f.parent_id FROM folders f JOIN chain c ON f.id = c.id "
    "WHERE f.parent_id IS NOT NULL ), "
    "below(id, level) AS ( SELECT ?1, 0 UNION ALL SELECT f.id, b.level + 1 FROM folders f JOIN below b "
    "ON f.parent_id = b.id WHERE b.level < ?2 ) "
    "SELECT (SELECT COUNT(*) FROM chain) + (SELECT MAX(level) FROM below), "
    "(SELECT COALESCE(MAX(length(CAST(path AS BLOB))), 0) FROM folders WHERE id IN (SELECT id FROM below))";

// The tops of the marked subtrees: marked folders whose parent is not.
constexpr std::string_view kListDeletionsInProgress =
    "SELECT f.id, f.name, f.path, f.owner_id, f.parent_id, f.space_id, f.space_type, f.restricted, f.merkle_hash, "
    "f.created_at, f.updated_at, f.deleting_by FROM folders f WHERE f.deleting_by IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM folders p WHERE p.id = f.parent_id AND p.deleting_by IS NOT NULL) ORDER BY f.rowid";

// The chain of ?2 and its ancestors, walked upwards; UNION ends a cycle.
constexpr std::string_view kIsSelfOrAncestor =
    "WITH RECURSIVE chain(id) AS ( SELECT ?2 UNION SELECT f.parent_id FROM folders f JOIN chain c ON f.id = c.id "
    "WHERE f.parent_id IS NOT NULL ) SELECT EXISTS (SELECT 1 FROM chain WHERE id = ?1)";

}  // namespace

Result<model::Folder> FolderRepo::Create(std::string_view name, std::string_view path, std::string_view ownerID,
                                         const std::optional<std::string>& parentID,
                                         const std::optional<std::string>& spaceID) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO folders (id, name, path, owner_id, parent_id, space_id) VALUES (?, ?, ?, ?, ?, ?)",
                        id, name, path, ownerID, parentID, spaceID);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::Folder> FolderRepo::GetByID(std::string_view id) {
  return db_.QueryOne(
      "SELECT id, name, path, owner_id, parent_id, space_id, space_type, restricted, merkle_hash, created_at, "
      "updated_at FROM folders WHERE id = ? AND deleting_by IS NULL",
      ReadFolder, id);
}

Result<std::vector<model::Folder>> FolderRepo::ListByParent(const std::optional<std::string>& parentID,
                                                            std::string_view userID) {
  return db_.QueryAll(kListByParent, ReadFolder, userID, parentID);
}

Result<std::vector<model::Folder>> FolderRepo::ListChildren(std::string_view parentID) {
  return db_.QueryAll(
      "SELECT id, name, path, owner_id, parent_id, space_id, space_type, restricted, merkle_hash, created_at, "
      "updated_at FROM folders WHERE parent_id = ? AND deleting_by IS NULL ORDER BY name",
      ReadFolder, parentID);
}

Result<std::vector<model::Folder>> FolderRepo::ListSubtree(std::string_view rootID) {
  return db_.QueryAll(kListSubtree, ReadFolder, rootID);
}

Result<model::Folder> FolderRepo::Update(std::string_view id, const std::optional<std::string>& name,
                                         const std::optional<std::string>& parentID,
                                         const std::optional<std::string>& newPath) {
  const Timestamp now = Timestamp::Now();
  if (name) {
    if (auto s = db_.Exec("UPDATE folders SET name = ?, updated_at = ? WHERE id = ?", *name, now, id); !s) {
      return Fail(std::move(s.error()));
    }
  }
  if (parentID) {
    if (auto s = db_.Exec("UPDATE folders SET parent_id = ?, updated_at = ? WHERE id = ?", *parentID, now, id); !s) {
      return Fail(std::move(s.error()));
    }
  }
  if (newPath) {
    if (auto s = db_.Exec("UPDATE folders SET path = ?, updated_at = ? WHERE id = ?", *newPath, now, id); !s) {
      return Fail(std::move(s.error()));
    }
  }
  return GetByID(id);
}

Status FolderRepo::UpdateChildPaths(std::string_view folderID, std::string_view oldPrefix, std::string_view newPrefix) {
  return db_.Exec(kUpdateChildPaths, folderID, oldPrefix, newPrefix);
}

Result<std::vector<std::string>> FolderRepo::ListSubtreeIDs(std::string_view folderID) {
  return db_.QueryAll(kListSubtreeIDs, [](const Row& r) { return r.Text(0); }, folderID);
}

Result<std::string> FolderRepo::GetOwnerID(std::string_view folderID) {
  return db_.QueryText("SELECT owner_id FROM folders WHERE id = ?", folderID);
}

Result<bool> FolderRepo::IsSelfOrAncestor(std::string_view ancestorID, std::string_view folderID) {
  auto found = db_.QueryInt64(kIsSelfOrAncestor, ancestorID, folderID);
  if (!found) return Fail(std::move(found.error()));
  return *found != 0;
}

Status FolderRepo::SetSubtreeSpace(std::string_view folderID, const std::optional<std::string>& spaceID) {
  return db_.Exec(kSetSubtreeSpace, folderID, spaceID);
}

Result<SubtreeExtent> FolderRepo::MeasureSubtree(std::string_view folderID, int64_t levelsBelow) {
  return db_.QueryOne(
      kMeasureSubtree, [](const Row& r) { return SubtreeExtent{.Depth = r.Int64(0), .LongestPathBytes = r.Int64(1)}; },
      folderID, levelsBelow);
}

Status FolderRepo::MarkDeleting(std::string_view folderID, std::string_view userID) {
  return db_.Exec(kMarkDeleting, folderID, userID);
}

Status FolderRepo::UnmarkDeleting(std::string_view folderID, std::string_view userID) {
  return db_.Exec(kUnmarkDeleting, folderID, userID);
}

Result<std::vector<DeletionInProgress>> FolderRepo::ListDeletionsInProgress() {
  return db_.QueryAll(kListDeletionsInProgress, [](const Row& r) -> Result<DeletionInProgress> {
    auto folder = ReadFolder(r);
    if (!folder) return Fail(std::move(folder.error()));
    return DeletionInProgress{.Folder = std::move(*folder), .DeletingBy = r.Text(11)};
  });
}

Status FolderRepo::UpdateMerkleHash(std::string_view id, std::string_view merkleHash) {
  return db_.Exec("UPDATE folders SET merkle_hash = ? WHERE id = ?", merkleHash, id);
}

Status FolderRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM folders WHERE id = ?", id); }

Result<model::Folder> FolderRepo::CreateSpace(std::string_view name, std::string_view path, std::string_view ownerID,
                                              model::SpaceType spaceType, bool restricted) {
  std::string id = NewUuidV4();
  if (auto s =
          db_.Exec("INSERT INTO folders (id, name, path, owner_id, space_type, restricted) VALUES (?, ?, ?, ?, ?, ?)",
                   id, name, path, ownerID, model::ToText(spaceType), restricted);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<std::vector<model::Folder>> FolderRepo::ListSpaces(std::string_view userID) {
  return db_.QueryAll(kListSpaces, ReadFolder, userID, model::ToText(model::SpaceType::None));
}

Result<model::Folder> FolderRepo::UpdateSpace(std::string_view id, std::string_view name, model::SpaceType spaceType,
                                              bool restricted) {
  if (auto s = db_.Exec("UPDATE folders SET name = ?, space_type = ?, restricted = ?, updated_at = ? WHERE id = ?",
                        name, model::ToText(spaceType), restricted, Timestamp::Now(), id);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::Folder> FolderRepo::GetPersonalSpace(std::string_view ownerID) {
  return db_.QueryOne(
      "SELECT id, name, path, owner_id, parent_id, space_id, space_type, restricted, merkle_hash, created_at, "
      "updated_at FROM folders WHERE owner_id = ? AND space_type = ? AND deleting_by IS NULL "
      "ORDER BY created_at, rowid LIMIT 1",
      ReadFolder, ownerID, model::ToText(model::SpaceType::Personal));
}

Result<std::vector<model::Folder>> FolderRepo::ListAllSpaces() {
  return db_.QueryAll(
      "SELECT id, name, path, owner_id, parent_id, space_id, space_type, restricted, merkle_hash, created_at, "
      "updated_at FROM folders WHERE space_type != ? AND deleting_by IS NULL ORDER BY name",
      ReadFolder, model::ToText(model::SpaceType::None));
}

Result<int64_t> FolderRepo::CountSpaces() {
  return db_.QueryInt64("SELECT COUNT(*) FROM folders WHERE space_type != ? AND deleting_by IS NULL",
                        model::ToText(model::SpaceType::None));
}

}  // namespace fernlow::store
