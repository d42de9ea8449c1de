#include "store/share_repo.h"

#include <string>
#include <utility>

#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// Every share read by ID selects: id, folder_id, user_id, group_id, role,
// created_by, created_at.
Result<model::Share> ReadShare(const Row& r) {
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

}  // namespace

Result<model::Share> ShareRepo::Create(std::string_view folderID, std::string_view userID, model::Role role,
                                       std::string_view createdBy) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)", id,
                        folderID, userID, model::ToText(role), createdBy);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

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
  return db_.QueryAll(
      "SELECT s.id, s.folder_id, s.user_id, s.group_id, s.role, s.created_by, s.created_at, u.email, g.name "
      "FROM shares s LEFT JOIN users u ON s.user_id = u.id LEFT JOIN groups_ g ON s.group_id = g.id "
      "WHERE s.folder_id = ?",
      [](const Row& r) -> Result<model::Share> {
        auto share = ReadShare(r);
        if (!share) return share;
        share->UserEmail = r.OptText(7);
        share->GroupName = r.OptText(8);
        return share;
      },
      folderID);
}

Result<model::Share> ShareRepo::Update(std::string_view id, model::Role role) {
  if (auto s = db_.Exec("UPDATE shares SET role = ? WHERE id = ?", model::ToText(role), id); !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Status ShareRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM shares WHERE id = ?", id); }

}  // namespace fernlow::store
