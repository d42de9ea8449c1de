#include "store/event_repo.h"

#include <boost/json/array.hpp>

#include "base/json.h"
#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// Every event read selects: id, file_id, log_folder_id, user_id, action,
// path, metadata, timestamp.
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

// The events after rowid ?2 listed for any folder of ?1 (a JSON list), as
// their own or as their second folder, oldest first, at most ?3 (-1: no
// bound). Each index gives its rows in rowid order from the cursor on.
constexpr std::string_view kListPage =
    "SELECT id, file_id, log_folder_id, user_id, action, path, metadata, timestamp FROM sync_events WHERE rowid IN ("
    "SELECT rowid FROM sync_events WHERE log_folder_id IN (SELECT value FROM json_each(?1)) AND rowid > ?2 "
    "UNION SELECT rowid FROM sync_events WHERE also_folder_id IN (SELECT value FROM json_each(?1)) AND rowid > ?2) "
    "ORDER BY rowid LIMIT ?3";

}  // namespace

Status EventRepo::Append(model::SyncEvent& event, const EventPlacement& placement) {
  event.ID = NewUuidV4();
  const std::optional<std::string> referenced = placement.Unreferenced ? std::nullopt : event.FolderID;
  return db_.Exec(
      "INSERT INTO sync_events (id, file_id, folder_id, log_folder_id, also_folder_id, user_id, action, path, "
      "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      event.ID, event.FileID, referenced, event.FolderID, placement.AlsoFolderID, event.UserID,
      model::ToText(event.Action), event.Path, event.Metadata);
}

Status EventRepo::AppendAll(std::vector<model::SyncEvent>& events, const EventPlacement& placement) {
  if (events.empty()) return {};
  // One JSON row per event: [id, file, folder, user, action, path, metadata].
  boost::json::array rows;
  rows.reserve(events.size());
  for (model::SyncEvent& event : events) {
    event.ID = NewUuidV4();
    boost::json::array row{event.ID,
                           nullptr,
                           event.FolderID ? boost::json::value(*event.FolderID) : nullptr,
                           event.UserID,
                           model::ToText(event.Action),
                           event.Path,
                           event.Metadata};
    if (event.FileID) row[1] = *event.FileID;
    rows.emplace_back(std::move(row));
  }
  return db_.Exec(
      "INSERT INTO sync_events (id, file_id, folder_id, log_folder_id, also_folder_id, user_id, action, path, "
      "metadata) SELECT value ->> 0, value ->> 1, CASE WHEN ?2 THEN NULL ELSE value ->> 2 END, value ->> 2, ?3, "
      "value ->> 3, value ->> 4, value ->> 5, value ->> 6 FROM json_each(?1) ORDER BY key",
      WriteJson(rows), placement.Unreferenced, placement.AlsoFolderID);
}

Result<model::SyncEvent> EventRepo::Create(model::SyncEvent& event, const EventPlacement& placement) {
  if (auto s = Append(event, placement); !s) return Fail(std::move(s.error()));
  return GetByID(event.ID);
}

Result<model::SyncEvent> EventRepo::GetByID(std::string_view id) {
  return db_.QueryOne(
      "SELECT id, file_id, log_folder_id, user_id, action, path, metadata, timestamp FROM sync_events WHERE id = ?",
      ReadEvent, id);
}

Result<std::vector<model::SyncEvent>> EventRepo::ListSince(std::string_view sinceID,
                                                           const std::vector<std::string>& folderIDs) {
  auto page = ListPage(sinceID, folderIDs, std::nullopt);
  if (!page) return Fail(std::move(page.error()));
  return std::move(page->Events);
}

Result<EventPage> EventRepo::ListPage(std::string_view sinceID, const std::vector<std::string>& folderIDs,
                                      std::optional<int64_t> limit) {
  // Only events of folders the caller may see are ever returned; with none
  // there is nothing to ask.
  if (folderIDs.empty()) return EventPage{};
  int64_t after = 0;
  if (!sinceID.empty()) {
    // An unknown cursor yields nothing rather than everything.
    auto cursor = db_.QueryInt64("SELECT rowid FROM sync_events WHERE id = ?", sinceID);
    if (!cursor && cursor.error().IsNotFound()) return EventPage{};
    if (!cursor) return Fail(std::move(cursor.error()));
    after = *cursor;
  }
  // One more than asked for tells whether more follow.
  const int64_t bound = limit ? *limit + 1 : -1;
  auto events = db_.QueryAll(kListPage, ReadEvent, JsonTextList(folderIDs), after, bound);
  if (!events) return Fail(std::move(events.error()));
  EventPage page{.Events = std::move(*events)};
  if (limit && static_cast<int64_t>(page.Events.size()) > *limit) {
    page.Events.resize(static_cast<size_t>(*limit));
    page.HasMore = true;
  }
  return page;
}

}  // namespace fernlow::store
