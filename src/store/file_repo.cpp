/*
 * Maps calls on file rows to SQL on `files` and the results back to model values. Full-row reads
 * select the same ten columns in one order, which a shared reader relies on. Inserts and updates
 * write first and then fetch the row by ID, so the caller gets what the table holds. On the shared
 * Database those two steps are separate operations and another writer can come between them; on a
 * Transaction they see one state.
 */
#include "store/file_repo.h"

#include "base/time.h"
#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every file read selects: id, name, path, hash, size, version, owner_id,
// folder_id, created_at, updated_at.
model::File ReadFile(const Row& r) {
  // Columns are taken by position, so a change to the order here must be made in every SELECT that
  // passes ReadFile.
  return model::File{
      .ID = r.Text(0),
      .Name = r.Text(1),
      .Path = r.Text(2),
      .Hash = r.Text(3),
      .Size = r.Int64(4),
      .Version = r.Int64(5),
      .OwnerID = r.Text(6),
      .FolderID = r.Text(7),
      .CreatedAt = r.Time(8),
      .UpdatedAt = r.Time(9),
  };
}

FileCountAndSize ReadCountAndSize(const Row& r) { return FileCountAndSize{.Count = r.Int64(0), .Size = r.Int64(1)}; }

}  // namespace

Result<model::File> FileRepo::Create(std::string_view name, std::string_view path, std::string_view hash, int64_t size,
                                     std::string_view ownerID, std::string_view folderID) {
  return CreateAs(NewUuidV4(), name, path, hash, size, 1, ownerID, folderID);
}

Result<model::File> FileRepo::CreateAs(std::string_view id, std::string_view name, std::string_view path,
                                       std::string_view hash, int64_t size, int64_t version, std::string_view ownerID,
                                       std::string_view folderID) {
  // The two timestamps are not in the insert and are left to the table, which is why the row is
  // read back.
  if (auto s = db_.Exec("INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) VALUES (?, ?, ?, "
                        "?, ?, ?, ?, ?)",
                        id, name, path, hash, size, version, ownerID, folderID);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::File> FileRepo::GetByID(std::string_view id) {
  return db_.QueryOne(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files WHERE id = ?",
      ReadFile, id);
}

Result<model::File> FileRepo::GetByPath(std::string_view path, std::string_view folderID) {
  return db_.QueryOne(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files "
      "WHERE path = ? AND folder_id = ?",
      ReadFile, path, folderID);
}

Result<std::vector<model::File>> FileRepo::ListByFolder(std::string_view folderID) {
  return db_.QueryAll(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files "
      "WHERE folder_id = ? ORDER BY name",
      ReadFile, folderID);
}

Result<std::vector<model::File>> FileRepo::ListByFolders(std::span<const std::string> folderIDs) {
  // The list is bound as one JSON text that json_each unfolds into rows, so the SQL stays the same
  // for any number of folders.
  return db_.QueryAll(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files "
      "WHERE folder_id IN (SELECT value FROM json_each(?)) ORDER BY folder_id, name",
      ReadFile, JsonTextList(folderIDs));
}

Result<std::vector<model::File>> FileRepo::ListByFolderUpTo(std::string_view folderID, int64_t limit) {
  // With no order and no offset, a repeated call can return the same rows; a caller moves on by
  // deleting each slice first.
  return db_.QueryAll(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files "
      "WHERE folder_id = ? LIMIT ?",
      ReadFile, folderID, limit);
}

Result<model::File> FileRepo::Update(std::string_view id, std::string_view hash, int64_t size) {
  // An unknown ID changes no row and is no error here; the not-found result comes from GetByID.
  // Adding in SQL means two updates of a file at version 3 leave it at 5.
  if (auto s = db_.Exec("UPDATE files SET hash = ?, size = ?, version = version + 1, updated_at = ? WHERE id = ?", hash,
                        size, Timestamp::Now(), id);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::File> FileRepo::Rename(std::string_view id, std::string_view name, std::string_view path) {
  if (auto s = db_.Exec("UPDATE files SET name = ?, path = ?, updated_at = ? WHERE id = ?", name, path,
                        Timestamp::Now(), id);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(id);
}

Status FileRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM files WHERE id = ?", id); }

Status FileRepo::DeleteByIDs(std::span<const std::string> ids) {
  return db_.Exec("DELETE FROM files WHERE id IN (SELECT value FROM json_each(?))", JsonTextList(ids));
}

Result<int64_t> FileRepo::CountByHash(std::string_view hash) {
  // Counts rows across all folders; BlobReferenceCounter treats any nonzero count as a blob still
  // in use.
  return db_.QueryInt64("SELECT COUNT(*) FROM files WHERE hash = ?", hash);
}

Result<std::vector<std::string>> FileRepo::ListFolderIDsByHash(std::string_view hash) {
  return db_.QueryAll(
      "SELECT DISTINCT folder_id FROM files WHERE hash = ?", [](const Row& r) { return r.Text(0); }, hash);
}

Result<FileCountAndSize> FileRepo::CountAndSize() {
  // SUM over no rows is NULL, hence the COALESCE. Sizes add up per row: two 10-byte files sharing
  // one hash give 20.
  return db_.QueryOne("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files", ReadCountAndSize);
}

Result<FileCountAndSize> FileRepo::CountAndSizeByFolder(std::string_view folderID) {
  // An aggregate without GROUP BY yields one row even when nothing matches, so an unknown folder
  // gives zeros, not a not-found error.
  return db_.QueryOne("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE folder_id = ?", ReadCountAndSize,
                      folderID);
}

}  // namespace fernlow::store
