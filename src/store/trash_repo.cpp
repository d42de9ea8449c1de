#include "store/trash_repo.h"

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every trash read selects: id, original_type, original_id, name, path,
// deleted_by, deleted_at, expires_at, metadata.
model::TrashItem readTrashItem(const Row& r) {
  return model::TrashItem{
      .ID = r.text(0),
      .OriginalType = r.text(1),
      .OriginalID = r.text(2),
      .Name = r.text(3),
      .Path = r.text(4),
      .DeletedBy = r.text(5),
      .DeletedAt = r.time(6),
      .ExpiresAt = r.time(7),
      .Metadata = r.text(8),
  };
}

}  // namespace

std::string purgeCutoffText(const Timestamp& now) {
  // The database text of the same second, cut before its fraction and
  // offset: "2025-03-01 14:03:07".
  Timestamp whole{now.unixSeconds, 0, now.offsetSeconds};
  std::string text = formatDbTime(whole);
  return text.substr(0, text.size() - 6);  // drop "+hh:mm"
}

Status TrashRepo::Create(model::TrashItem& item) {
  item.ID = newUuidV4();
  return db.exec(
      "INSERT INTO trash (id, original_type, original_id, name, path, deleted_by, expires_at, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      item.ID, item.OriginalType, item.OriginalID, item.Name, item.Path, item.DeletedBy, item.ExpiresAt,
      item.Metadata);
}

Result<model::TrashItem> TrashRepo::GetByID(std::string_view id) {
  return db.queryOne(
      "SELECT id, original_type, original_id, name, path, deleted_by, deleted_at, expires_at, metadata "
      "FROM trash WHERE id = ?",
      readTrashItem, id);
}

Result<std::vector<model::TrashItem>> TrashRepo::ListByUser(std::string_view userID) {
  return db.queryAll(
      "SELECT id, original_type, original_id, name, path, deleted_by, deleted_at, expires_at, metadata "
      "FROM trash WHERE deleted_by = ? ORDER BY deleted_at DESC",
      readTrashItem, userID);
}

Status TrashRepo::Delete(std::string_view id) { return db.exec("DELETE FROM trash WHERE id = ?", id); }

Result<int64_t> TrashRepo::PurgeExpired() { return PurgeExpiredAsOf(Timestamp::now()); }

Result<int64_t> TrashRepo::PurgeExpiredAsOf(const Timestamp& now) {
  return db.execChanges("DELETE FROM trash WHERE expires_at < ?", purgeCutoffText(now));
}

Result<int64_t> TrashRepo::CountByHash(std::string_view hash) {
  return db.queryInt64("SELECT COUNT(*) FROM trash WHERE instr(metadata, ?) > 0", hash);
}

}  // namespace fernlow::store
