#include "store/trash_repo.h"

#include "base/uuid.h"
#include "store/vocabulary.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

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
  // Expiry is compared as text: "2025-03-01 14:03:07+00:00" loses 6 of its 25 characters, and a
  // stored text with the same first 19 is longer, sorts after the cutoff and is kept.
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

Status TrashRepo::EachConcerning(std::string_view userID, int64_t pageRows,
                                 const std::function<void(std::vector<model::TrashItem>&)>& visit) {
  // Metadata that is not JSON would fail json_extract for the whole
  // statement; such an entry concerns only the user it is filed under. Each
  // page starts after the last entry of the one before, by the stored time
  // text and the ID (deleted_at, column 9, as stored).
  constexpr std::string_view kPage =
      "SELECT id, original_type, original_id, name, path, deleted_by, deleted_at, expires_at, metadata, deleted_at "
      "FROM trash WHERE (deleted_by = ?1 OR (json_valid(metadata) AND ("
      "json_extract(metadata, '$.folder_owner_id') = ?1 OR json_extract(metadata, '$.deleted_by_user') = ?1 OR "
      "(json_extract(metadata, '$.folder_owner_id') IS NULL AND "
      "json_extract(metadata, '$.folder_id') IN (SELECT id FROM folders WHERE owner_id = ?1))))) "
      "AND (?2 IS NULL OR deleted_at < ?2 OR (deleted_at = ?2 AND id < ?3)) "
      "ORDER BY deleted_at DESC, id DESC LIMIT ?4";
  std::optional<std::string> afterTime;
  std::string afterID;
  for (;;) {
    auto page = db_.QueryAll(
        kPage,
        [](const Row& r) -> Result<std::pair<model::TrashItem, std::string>> {
          auto item = ReadTrashItem(r);
          if (!item) return Fail(std::move(item.error()));
          return std::pair{std::move(*item), r.Text(9)};
        },
        userID, afterTime, afterID, pageRows);
    if (!page) return Fail(std::move(page.error()));
    if (page->empty()) return {};
    afterTime = page->back().second;
    afterID = page->back().first.ID;
    const bool last = static_cast<int64_t>(page->size()) < pageRows;
    std::vector<model::TrashItem> items;
    items.reserve(page->size());
    for (auto& [item, time] : *page) items.push_back(std::move(item));
    page->clear();
    visit(items);
    if (last) return {};
  }
}

// An id that matches no row still succeeds.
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

// A substring test also works on metadata that is not JSON, and a row counts once however often
// the hash occurs in it.
Result<int64_t> TrashRepo::CountByHash(std::string_view hash) {
  return db_.QueryInt64("SELECT COUNT(*) FROM trash WHERE instr(metadata, ?) > 0", hash);
}

}  // namespace fernlow::store
