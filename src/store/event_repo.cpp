#include "store/event_repo.h"

#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// Every event read selects: id, file_id, folder_id, user_id, action, path,
// metadata, timestamp.
Result<model::SyncEvent> ReadEvent(const Row& r) {
  auto action = ReadEnum<model::EventAction>(r, 4);
  if (!action) return Fail(std::move(action.error()));
  return model::SyncEvent{
      .ID = r.Text(0),
      .FileID = r.OptText(1),
      .FolderID = r.OptText(2),
      .UserID = r.Text(3),
      .Action = *action,
      .Path = r.Text(5),
      .Metadata = r.Text(6),
      .Timestamp = r.Time(7),
  };
}

// "?" followed by ",?" once less than n (n >= 1).
std::string RepeatStr(size_t n) {
  std::string s = "?";
  s.reserve(2 * n);
  for (size_t i = 1; i < n; ++i) s += ",?";
  return s;
}

}  // namespace

Result<model::SyncEvent> EventRepo::Create(model::SyncEvent& event) {
  event.ID = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO sync_events (id, file_id, folder_id, user_id, action, path, metadata) VALUES (?, "
                        "?, ?, ?, ?, ?, ?)",
                        event.ID, event.FileID, event.FolderID, event.UserID, model::ToText(event.Action), event.Path,
                        event.Metadata);
      !s) {
    return Fail(std::move(s.error()));
  }
  return GetByID(event.ID);
}

Result<model::SyncEvent> EventRepo::GetByID(std::string_view id) {
  return db_.QueryOne(
      "SELECT id, file_id, folder_id, user_id, action, path, metadata, timestamp FROM sync_events WHERE id = ?",
      ReadEvent, id);
}

Result<std::vector<model::SyncEvent>> EventRepo::ListSince(std::string_view sinceID,
                                                           const std::vector<std::string>& folderIDs) {
  // Only events of folders the caller may see are ever returned; with none
  // there is nothing to ask.
  if (folderIDs.empty()) return std::vector<model::SyncEvent>{};

  std::string query =
      "SELECT id, file_id, folder_id, user_id, action, path, metadata, timestamp FROM sync_events WHERE 1=1";
  SqlArgs args;
  if (!sinceID.empty()) {
    // An unknown ID makes the subquery NULL and so the comparison false for
    // every row: a stale cursor yields nothing rather than everything.
    query += " AND rowid > (SELECT rowid FROM sync_events WHERE id = ?)";
    args.emplace_back(sinceID);
  }
  query += " AND folder_id IN (" + RepeatStr(folderIDs.size()) + ")";
  for (const std::string& id : folderIDs) args.emplace_back(id);
  query += " ORDER BY rowid ASC";
  return db_.QueryAll(query, ReadEvent, args);
}

}  // namespace fernlow::store
