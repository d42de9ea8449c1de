/*
 * Keeps and reads back saved file versions, one parameterised SQL statement per operation. The two
 * reads of whole versions share one row reader that goes by column position, so their SELECT lists
 * must stay in step with it. Clean-up returns the hashes of the rows it removed, and the count by
 * hash then tells whether other version rows still hold them.
 */
#include "store/file_version_repo.h"

#include <string>

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every version read selects: id, file_id, version, hash, size, updated_by,
// created_at.
model::FileVersion ReadVersion(const Row& r) {
  return model::FileVersion{
      .ID = r.Text(0),
      .FileID = r.Text(1),
      .Version = r.Int64(2),
      .Hash = r.Text(3),
      .Size = r.Int64(4),
      .UpdatedBy = r.Text(5),
      .CreatedAt = r.Time(6),
  };
}

}  // namespace

Status FileVersionRepo::Save(std::string_view fileID, int64_t version, std::string_view hash, int64_t size,
                             std::string_view updatedBy) {
  std::string id = NewUuidV4();
  // created_at is left out, so the column takes whatever default the table declares.
  return db_.Exec("INSERT INTO file_versions (id, file_id, version, hash, size, updated_by) VALUES (?, ?, ?, ?, ?, ?)",
                  id, fileID, version, hash, size, updatedBy);
}

Result<std::vector<model::FileVersion>> FileVersionRepo::ListByFileID(std::string_view fileID) {
  return db_.QueryAll(
      "SELECT id, file_id, version, hash, size, updated_by, created_at FROM file_versions WHERE file_id = ? "
      "ORDER BY version DESC",
      ReadVersion, fileID);
}

Result<model::FileVersion> FileVersionRepo::GetByVersion(std::string_view fileID, int64_t version) {
  return db_.QueryOne(
      "SELECT id, file_id, version, hash, size, updated_by, created_at FROM file_versions WHERE file_id = ? "
      "AND version = ?",
      ReadVersion, fileID, version);
}

Result<std::vector<std::string>> FileVersionRepo::DeleteOfGoneFiles(std::span<const std::string> fileIDs) {
  // The IDs travel as one JSON array in a single parameter, so the statement text is the same for
  // any number of files. Given a and b with only a still in files, b's rows go and a's stay.
  return db_.QueryAll(
      "DELETE FROM file_versions WHERE file_id IN (SELECT value FROM json_each(?)) "
      "AND file_id NOT IN (SELECT id FROM files) RETURNING hash",
      [](const Row& r) { return r.Text(0); }, JsonTextList(fileIDs));
}

Result<int64_t> FileVersionRepo::CountByHash(std::string_view hash) {
  return db_.QueryInt64("SELECT COUNT(*) FROM file_versions WHERE hash = ?", hash);
}

}  // namespace fernlow::store
