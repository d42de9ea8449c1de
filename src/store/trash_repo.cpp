#include "store/trash_repo.h"

#include "base/uuid.h"
#include "store/vocabulary.h"

#include <optional>
#include <string>
#include <tuple>

namespace fernlow::store {

namespace {

// Every trash read selects: id, original_type, original_id, name, path,
// deleted_by, deleted_at, expires_at, metadata.
Result<model::TrashItem> ReadTrashItem(const Row& r) {
  auto type = ReadEnum<model::TrashType>(r, 1);
  if (!type) return Fail(std::move(type.error()));
  return model::TrashItem{
      .ID = r.Text(0),
      .OriginalType = *type,
      .OriginalID = r.Text(2),
      .Name = r.Text(3),
      .Path = r.Text(4),
      .DeletedBy = r.Text(5),
      .DeletedAt = r.Time(6),
      .ExpiresAt = r.Time(7),
      .Metadata = r.Text(8),
  };
}

}  // namespace

std::string PurgeCutoffText(const Timestamp& now) {
  // The database text of the same second, cut before its fraction and
  // offset: "2025-03-01 14:03:07".
  Timestamp whole{now.unixSeconds, 0, now.offsetSeconds};
  std::string text = FormatDbTime(whole);
  return text.substr(0, text.size() - 6);  // drop "+hh:mm"
}

Status TrashRepo::Create(model::TrashItem& item) {
  item.ID = NewUuidV4();
  return db_.Exec(
      "INSERT INTO trash (id, original_type, original_id, name, path, deleted_by, expires_at, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      item.ID, model::ToText(item.OriginalType), item.OriginalID, item.Name, item.Path, item.DeletedBy, item.ExpiresAt,
      item.Metadata);
}

Result<model::TrashItem> TrashRepo::GetByID(std::string_view id) {
  return db_.QueryOne(
      "SELECT id, original_type, original_id, name, path, deleted_by, deleted_at, expires_at, metadata "
      "FROM trash WHERE id = ?",
      ReadTrashItem, id);
}

Result<std::vector<model::TrashItem>> TrashRepo::ListByUser(std::string_view userID) {
  return db_.QueryAll(
      "SELECT id, original_type, original_id, name, path, deleted_by, deleted_at, expires_at, metadata "
      "FROM trash WHERE deleted_by = ? ORDER BY deleted_at DESC",
      ReadTrashItem, userID);
}

Result<std::vector<model::TrashItem>> TrashRepo::ListConcerning(std::string_view userID) {
  // Metadata that is not JSON would fail json_extract for the whole
  // statement; such an entry concerns only the user it is filed under.
  return db_.QueryAll(
      "SELECT id, original_type, original_id, name, path, deleted_by, deleted_at, expires_at, metadata "
      "FROM trash WHERE deleted_by = ?1 OR (json_valid(metadata) AND ("
      "json_extract(metadata, '$.folder_owner_id') = ?1 OR json_extract(metadata, '$.deleted_by_user') = ?1 OR "
      "(json_extract(metadata, '$.folder_owner_id') IS NULL AND "
      "json_extract(metadata, '$.folder_id') IN (SELECT id FROM folders WHERE owner_id = ?1)))) "
      "ORDER BY deleted_at DESC",
      ReadTrashItem, userID);
}

Status TrashRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM trash WHERE id = ?", id); }

namespace {

// Reads the RETURNING clause of a purge: original_type, original_id, and
// the hash the metadata names (NULL when none).
Result<PurgedEntries> CollectPurged(
    Result<std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>> rows) {
  if (!rows) return Fail(std::move(rows.error()));
  PurgedEntries purged{.Count = static_cast<int64_t>(rows->size())};
  for (auto& [type, originalID, hash] : *rows) {
    if (type == model::ToText(model::TrashType::File)) purged.FileIDs.push_back(std::move(originalID));
    if (hash && !hash->empty()) purged.Hashes.push_back(std::move(*hash));
  }
  return purged;
}

std::tuple<std::string, std::string, std::optional<std::string>> ReadPurged(const Row& r) {
  return {r.Text(0), r.Text(1), r.OptText(2)};
}

constexpr std::string_view kPurgedColumns =
    " RETURNING original_type, original_id, CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.hash') END";

}  // namespace

Result<PurgedEntries> TrashRepo::DeleteEntry(std::string_view id) {
  return CollectPurged(
      db_.QueryAll(std::string("DELETE FROM trash WHERE id = ?").append(kPurgedColumns), ReadPurged, id));
}

Result<int64_t> TrashRepo::PurgeExpired() { return PurgeExpiredAsOf(Timestamp::Now()); }

Result<int64_t> TrashRepo::PurgeExpiredAsOf(const Timestamp& now) {
  return db_.ExecChanges("DELETE FROM trash WHERE expires_at < ?", PurgeCutoffText(now));
}

Result<PurgedEntries> TrashRepo::PurgeExpiredEntries(const Timestamp& now) {
  // Metadata that is not JSON (restore refuses it too) names no content;
  // json_extract would fail the whole statement on it.
  return CollectPurged(db_.QueryAll(std::string("DELETE FROM trash WHERE expires_at < ?").append(kPurgedColumns),
                                    ReadPurged, PurgeCutoffText(now)));
}

Result<int64_t> TrashRepo::CountByHash(std::string_view hash) {
  return db_.QueryInt64("SELECT COUNT(*) FROM trash WHERE instr(metadata, ?) > 0", hash);
}

}  // namespace fernlow::store
