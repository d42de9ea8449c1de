#include "store/file_repo.h"

#include "base/time.h"
#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every file read selects: id, name, path, hash, size, version, owner_id,
// folder_id, created_at, updated_at.
model::File readFile(const Row& r) {
  return model::File{
      .ID = r.text(0),
      .Name = r.text(1),
      .Path = r.text(2),
      .Hash = r.text(3),
      .Size = r.int64(4),
      .Version = r.int64(5),
      .OwnerID = r.text(6),
      .FolderID = r.text(7),
      .CreatedAt = r.time(8),
      .UpdatedAt = r.time(9),
  };
}

FileCountAndSize readCountAndSize(const Row& r) { return FileCountAndSize{.Count = r.int64(0), .Size = r.int64(1)}; }

}  // namespace

Result<model::File> FileRepo::Create(std::string_view name, std::string_view path, std::string_view hash,
                                     int64_t size, std::string_view ownerID, std::string_view folderID) {
  std::string id = newUuidV4();
  if (auto s = db.exec(
          "INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          id, name, path, hash, size, int64_t{1}, ownerID, folderID);
      !s) {
    return fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::File> FileRepo::GetByID(std::string_view id) {
  return db.queryOne(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files WHERE id = ?",
      readFile, id);
}

Result<model::File> FileRepo::GetByPath(std::string_view path, std::string_view folderID) {
  return db.queryOne(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files "
      "WHERE path = ? AND folder_id = ?",
      readFile, path, folderID);
}

Result<std::vector<model::File>> FileRepo::ListByFolder(std::string_view folderID) {
  return db.queryAll(
      "SELECT id, name, path, hash, size, version, owner_id, folder_id, created_at, updated_at FROM files "
      "WHERE folder_id = ? ORDER BY name",
      readFile, folderID);
}

Result<model::File> FileRepo::Update(std::string_view id, std::string_view hash, int64_t size) {
  if (auto s = db.exec("UPDATE files SET hash = ?, size = ?, version = version + 1, updated_at = ? WHERE id = ?", hash,
                       size, Timestamp::now(), id);
      !s) {
    return fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::File> FileRepo::Rename(std::string_view id, std::string_view name, std::string_view path) {
  if (auto s = db.exec("UPDATE files SET name = ?, path = ?, updated_at = ? WHERE id = ?", name, path,
                       Timestamp::now(), id);
      !s) {
    return fail(std::move(s.error()));
  }
  return GetByID(id);
}

Status FileRepo::Delete(std::string_view id) { return db.exec("DELETE FROM files WHERE id = ?", id); }

Result<int64_t> FileRepo::CountByHash(std::string_view hash) {
  return db.queryInt64("SELECT COUNT(*) FROM files WHERE hash = ?", hash);
}

Result<std::vector<std::string>> FileRepo::ListFolderIDsByHash(std::string_view hash) {
  return db.queryAll("SELECT DISTINCT folder_id FROM files WHERE hash = ?", [](const Row& r) { return r.text(0); },
                     hash);
}

Result<FileCountAndSize> FileRepo::CountAndSize() {
  return db.queryOne("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files", readCountAndSize);
}

Result<FileCountAndSize> FileRepo::CountAndSizeByFolder(std::string_view folderID) {
  return db.queryOne("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE folder_id = ?", readCountAndSize,
                     folderID);
}

}  // namespace fernlow::store
