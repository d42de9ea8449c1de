// EventRepo: the change log `sync_events`. Events are only ever appended;
// their order is insertion order, carried by the table's implicit rowid, and
// an event's ID serves clients as a cursor into that order.
//
// Every event belongs to the log of one folder, the one it was written for,
// and keeps it when that folder is deleted (log_folder_id; folder_id, the
// foreign key that checks the folder on insert, is cleared with the folder).
// An event may be listed for a second folder as well (also_folder_id: the
// new parent of a moved folder), so that the followers of either read it.
// Reads return the log's folder as the event's FolderID.
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database. Concurrent Create calls are
// ordered by the database, and ListSince returns them in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/event.h"
#include "store/sqlite.h"

namespace fernlow::store {

// Where an event stands in the log besides its own folder.
struct EventPlacement {
  // A second folder whose followers read the event.
  std::optional<std::string> AlsoFolderID;
  // The folder is named in the log only, without the foreign key that
  // checks it exists: for the events a deletion writes for the folders it
  // removes (the key would only be cleared again, row by row).
  bool Unreferenced = false;
};

// One page of the log: the events and whether more follow the last.
struct EventPage {
  std::vector<model::SyncEvent> Events;
  bool HasMore = false;
};

class EventRepo {
 public:
  explicit EventRepo(Querier& db) : db_(db) {}

  // Gives `event` a new ID, inserts it (absent file or folder as NULL, path
  // and metadata always as texts) and returns the stored row, whose
  // timestamp is the column default in UTC. Unknown user, file or folder IDs
  // fail on the foreign keys (the folder only when referenced).
  Result<model::SyncEvent> Create(model::SyncEvent& event, const EventPlacement& placement = {});
  // Create of each event, in their order, in one statement and without
  // reading the rows back: for a use case that writes many at once.
  Status AppendAll(std::vector<model::SyncEvent>& events, const EventPlacement& placement = {});
  // Not found when absent.
  Result<model::SyncEvent> GetByID(std::string_view id);
  // Events of the listed folders stored after the event `sinceID` (all of
  // them when it is empty), oldest first, without limit. An empty folder
  // list gives no events without asking the database; a `sinceID` that names
  // no event gives no events. A folder's events stay its own after it is
  // deleted.
  Result<std::vector<model::SyncEvent>> ListSince(std::string_view sinceID, const std::vector<std::string>& folderIDs);
  // ListSince, at most `limit` events (all when absent), with whether more
  // follow.
  Result<EventPage> ListPage(std::string_view sinceID, const std::vector<std::string>& folderIDs,
                             std::optional<int64_t> limit);

 private:
  // The insert of Create.
  Status Append(model::SyncEvent& event, const EventPlacement& placement);

  Querier& db_;
};

}  // namespace fernlow::store
