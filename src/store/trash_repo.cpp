/*
 * Keeps trash rows: Create inserts them under a fresh id, the item reads share one row reader, and
 * the purges delete rows whose expiry text sorts before a cutoff. Every purge builds that cutoff
 * with PurgeCutoffText, so they agree on what has expired.
 */
#include "store/trash_repo.h"

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every trash read selects: id, original_type, original_id, name, path,
// deleted_by, deleted_at, expires_at, metadata.
model::TrashItem ReadTrashItem(const Row& r) {
  // Columns are read by position, so a change to a select list must be made here as well.
  return model::TrashItem{
      .ID = r.Text(0),
      .OriginalType = r.Text(1),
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
  // Expiry is compared as text: "2025-03-01 14:03:07+00:00" loses 6 of its 25 characters, and a
  // stored text with the same first 19 is longer, sorts after the cutoff and is kept.
  return text.substr(0, text.size() - 6);  // drop "+hh:mm"
}

Status TrashRepo::Create(model::TrashItem& item) {
  // The caller's item keeps this id even when the insert fails.
  item.ID = NewUuidV4();
  return db_.Exec(
      "INSERT INTO trash (id, original_type, original_id, name, path, deleted_by, expires_at, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      item.ID, item.OriginalType, item.OriginalID, item.Name, item.Path, item.DeletedBy, item.ExpiresAt,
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

// An id that matches no row still succeeds.
Status TrashRepo::Delete(std::string_view id) { return db_.Exec("DELETE FROM trash WHERE id = ?", id); }

Result<int64_t> TrashRepo::PurgeExpired() { return PurgeExpiredAsOf(Timestamp::Now()); }

Result<int64_t> TrashRepo::PurgeExpiredAsOf(const Timestamp& now) {
  return db_.ExecChanges("DELETE FROM trash WHERE expires_at < ?", PurgeCutoffText(now));
}

Result<PurgedEntries> TrashRepo::PurgeExpiredEntries(const Timestamp& now) {
  // Metadata that is not JSON (restore refuses it too) names no content;
  // json_extract would fail the whole statement on it.
  auto hashes = db_.QueryAll(
      "DELETE FROM trash WHERE expires_at < ? RETURNING CASE WHEN json_valid(metadata) THEN "
      "json_extract(metadata, '$.hash') END",
      [](const Row& r) { return r.OptText(0); }, PurgeCutoffText(now));
  if (!hashes) return Fail(std::move(hashes.error()));
  // RETURNING gives one row per deleted item, so the count includes those without a hash: "a",
  // NULL, "a" give Count 3 and two hashes, duplicates kept.
  PurgedEntries purged{.Count = static_cast<int64_t>(hashes->size())};
  for (auto& hash : *hashes) {
    if (hash && !hash->empty()) purged.Hashes.push_back(std::move(*hash));
  }
  return purged;
}

// A substring test also works on metadata that is not JSON, and a row counts once however often
// the hash occurs in it.
Result<int64_t> TrashRepo::CountByHash(std::string_view hash) {
  return db_.QueryInt64("SELECT COUNT(*) FROM trash WHERE instr(metadata, ?) > 0", hash);
}

}  // namespace fernlow::store
