/*
 * Runs the statements on `shares` and turns their rows into model values. Creating and updating
 * write first and then go through GetByID, so the caller gets the row as the database holds it,
 * including created_at, which the inserts leave to the table. The write and that read are two
 * separate calls on the Querier; a caller that needs them as one unit passes a Transaction. The
 * row readers find columns by position, so a SELECT list and its reader have to change together.
 */
#include "store/share_repo.h"

#include <string>
#include <utility>

#include "base/uuid.h"
#include "store/folder_repo.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// Every share read by ID selects: id, folder_id, user_id, group_id, role,
// created_by, created_at.
Result<model::Share> ReadShare(const Row& r) {
  // A role ReadEnum does not accept fails the read; no default role takes its place.
  auto role = ReadEnum<model::Role>(r, 4);
  if (!role) return Fail(std::move(role.error()));
  return model::Share{
      .ID = r.Text(0),
      .FolderID = r.Text(1),
      .UserID = r.OptText(2),
      .GroupID = r.OptText(3),
      .Role = *role,
      .CreatedBy = r.Text(5),
      .CreatedAt = r.Time(6),
  };
}

// The user's groups (?1: direct memberships and every group above them;
// the duplicate-removing UNION ends a cycle of group parents), the shares
// reaching him ranked strongest first, and the best of each folder with the
// folder and its owner. A share to him (group_id NULL) sorts before a
// group's of the same rank: NULL comes first.
constexpr std::string_view kListIncoming =
    "WITH RECURSIVE user_groups(gid) AS ( SELECT group_id FROM group_members WHERE user_id = ?1 UNION "
    "SELECT g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ), "
    "reaching(folder_id, role, group_id) AS ( SELECT folder_id, role, NULL FROM shares WHERE user_id = ?1 "
    "UNION ALL SELECT s.folder_id, s.role, s.group_id FROM shares s JOIN user_groups ug ON s.group_id = ug.gid ), "
    "best AS ( SELECT folder_id, role, group_id, ROW_NUMBER() OVER (PARTITION BY folder_id ORDER BY CASE role "
    "WHEN 'owner' THEN 0 WHEN 'editor' THEN 1 ELSE 2 END, group_id) AS n FROM reaching ) "
    "SELECT f.id, f.name, f.path, f.owner_id, f.parent_id, f.space_id, f.space_type, f.restricted, f.merkle_hash, "
    "f.created_at, f.updated_at, b.role, b.group_id, u.email, u.name FROM best b JOIN folders f ON f.id = b.folder_id "
    "JOIN users u ON u.id = f.owner_id WHERE b.n = 1 AND f.owner_id != ?1 AND f.deleting_by IS NULL "
    "ORDER BY f.name, f.id";

// The folder's columns fill 0 to 10 of kListIncoming, so a column added among them shifts the role
// (11), group (12), email (13) and name (14) read here.
Result<model::IncomingShare> ReadIncomingShare(const Row& r) {
  auto folder = ReadFolder(r);
  if (!folder) return Fail(std::move(folder.error()));
  auto role = ReadEnum<model::Role>(r, 11);
  if (!role) return Fail(std::move(role.error()));
  // Copied before the folder is moved from: the braces below are evaluated in order, Folder first.
  std::string ownerID = folder->OwnerID;
  return model::IncomingShare{
      .Folder = std::move(*folder),
      .Role = *role,
      .OwnerID = std::move(ownerID),
      .OwnerEmail = r.Text(13),
      .OwnerName = r.Text(14),
      .GroupID = r.OptText(12),
  };
}

}  // namespace

Result<model::Share> ShareRepo::Create(std::string_view folderID, std::string_view userID, model::Role role,
                                       std::string_view createdBy) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)", id,
                        folderID, userID, model::ToText(role), createdBy);
      !s) {
    // The error goes on unchanged, so a caller can still recognise a duplicate with
    // IsUniqueViolation.
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

// user_id stays NULL, and SQLite treats NULLs as distinct in a UNIQUE constraint, so
// UNIQUE(folder_id, user_id) does not stop a repeated group share.
Result<model::Share> ShareRepo::CreateGroupShare(std::string_view folderID, std::string_view groupID, model::Role role,
                                                 std::string_view createdBy) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES (?, ?, ?, ?, ?)", id,
                        folderID, groupID, model::ToText(role), createdBy);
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
  // A share names a user or a group, so one of the joins finds nothing; inner joins would drop the
  // row.
  return db_.QueryAll(
      "SELECT s.id, s.folder_id, s.user_id, s.group_id, s.role, s.created_by, s.created_at, u.email, g.name "
      "FROM shares s LEFT JOIN users u ON s.user_id = u.id LEFT JOIN groups_ g ON s.group_id = g.id "
      "WHERE s.folder_id = ?",
      [](const Row& r) -> Result<model::Share> {
        // The first seven columns keep GetByID's order, which lets ReadShare serve both.
        auto share = ReadShare(r);
        if (!share) return share;
        share->UserEmail = r.OptText(7);
        share->GroupName = r.OptText(8);
        return share;
      },
      folderID);
}

Result<std::vector<model::IncomingShare>> ShareRepo::ListIncoming(std::string_view userID) {
  // One argument fills all three uses of ?1. With a direct viewer share (rank 2) and a group's
  // editor share (rank 1) on a folder, the group's row is kept and GroupID is set.
  return db_.QueryAll(kListIncoming, ReadIncomingShare, userID);
}

Result<model::Share> ShareRepo::Update(std::string_view id, model::Role role) {
  // An UPDATE that matches no row still succeeds; the read after it reports the unknown id.
  if (auto s = db_.Exec("UPDATE shares SET role = ? WHERE id = ?", model::ToText(role), id); !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

// Succeeds for an unknown id too, since deleting no row is no error in SQL.
Status ShareRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM shares WHERE id = ?", id); }

}  // namespace fernlow::store
