#include "store/file_version_repo.h"

#include <string>

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every version read selects: id, file_id, version, hash, size, updated_by,
// created_at.
model::FileVersion readVersion(const Row& r) {
  return model::FileVersion{
      .ID = r.text(0),
      .FileID = r.text(1),
      .Version = r.int64(2),
      .Hash = r.text(3),
      .Size = r.int64(4),
      .UpdatedBy = r.text(5),
      .CreatedAt = r.time(6),
  };
}

}  // namespace

Status FileVersionRepo::Save(std::string_view fileID, int64_t version, std::string_view hash, int64_t size,
                             std::string_view updatedBy) {
  std::string id = newUuidV4();
  return db.exec("INSERT INTO file_versions (id, file_id, version, hash, size, updated_by) VALUES (?, ?, ?, ?, ?, ?)",
                 id, fileID, version, hash, size, updatedBy);
}

Result<std::vector<model::FileVersion>> FileVersionRepo::ListByFileID(std::string_view fileID) {
  return db.queryAll(
      "SELECT id, file_id, version, hash, size, updated_by, created_at FROM file_versions WHERE file_id = ? "
      "ORDER BY version DESC",
      readVersion, fileID);
}

Result<model::FileVersion> FileVersionRepo::GetByVersion(std::string_view fileID, int64_t version) {
  return db.queryOne(
      "SELECT id, file_id, version, hash, size, updated_by, created_at FROM file_versions WHERE file_id = ? "
      "AND version = ?",
      readVersion, fileID, version);
}

Status FileVersionRepo::DeleteByFileID(std::string_view fileID) {
  return db.exec("DELETE FROM file_versions WHERE file_id = ?", fileID);
}

Result<int64_t> FileVersionRepo::CountByHash(std::string_view hash) {
  return db.queryInt64("SELECT COUNT(*) FROM file_versions WHERE hash = ?", hash);
}

}  // namespace fernlow::store
