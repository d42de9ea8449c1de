#include "store/folder_tombstone_repo.h"

namespace fernlow::store {

namespace {

// The root ?1 and its descendants, each from its row or its tombstone (a
// folder is one or the other, never both). SQLite works off a recursive
// query's queue first in, first out, so rows come breadth first, parents
// before children; UNION drops a row met again, which ends a cycle.
constexpr std::string_view kListLineage =
    "WITH RECURSIVE lineage(id, parent_id, owner_id, space_id, restricted) AS ("
    "SELECT id, parent_id, owner_id, space_id, restricted FROM folders WHERE id = ?1 "
    "UNION SELECT id, parent_id, owner_id, space_id, restricted FROM folder_tombstones WHERE id = ?1 "
    "UNION SELECT f.id, f.parent_id, f.owner_id, f.space_id, f.restricted FROM folders f JOIN lineage l ON "
    "f.parent_id = l.id "
    "UNION SELECT t.id, t.parent_id, t.owner_id, t.space_id, t.restricted FROM folder_tombstones t JOIN lineage l "
    "ON t.parent_id = l.id) "
    "SELECT id, parent_id, owner_id, space_id, restricted FROM lineage";

}  // namespace

Status FolderTombstoneRepo::Record(std::string_view folderID) {
  return db_.Exec(
      "INSERT OR IGNORE INTO folder_tombstones (id, parent_id, owner_id, space_id, restricted) SELECT id, parent_id, "
      "owner_id, space_id, restricted FROM folders WHERE id = ?",
      folderID);
}

Result<std::vector<LineageFolder>> FolderTombstoneRepo::ListLineage(std::string_view rootID) {
  return db_.QueryAll(
      kListLineage,
      [](const Row& r) {
        return LineageFolder{
            .ID = r.Text(0),
            .Facts = {
                .OwnerID = r.Text(2), .SpaceID = r.OptText(3), .Restricted = r.Boolean(4), .ParentID = r.OptText(1)}};
      },
      rootID);
}

}  // namespace fernlow::store
