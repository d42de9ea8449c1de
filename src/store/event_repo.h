// EventRepo: the change log `sync_events`. Events are only ever appended;
// their order is insertion order, carried by the table's implicit rowid, and
// an event's ID serves clients as a cursor into that order.
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database. Concurrent Create calls are
// ordered by the database, and ListSince returns them in that order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/event.h"
#include "store/sqlite.h"

namespace fernlow::store {

class EventRepo {
 public:
  explicit EventRepo(Querier& db) : db_(db) {}

  // Gives `event` a new ID, inserts it (absent file or folder as NULL, path
  // and metadata always as texts) and returns the stored row, whose
  // timestamp is the column default in UTC. Unknown user, file or folder IDs
  // fail on the foreign keys.
  Result<model::SyncEvent> Create(model::SyncEvent& event);
  // Not found when absent.
  Result<model::SyncEvent> GetByID(std::string_view id);
  // Events of the listed folders stored after the event `sinceID` (all of
  // them when it is empty), oldest first, without limit. An empty folder
  // list gives no events without asking the database; a `sinceID` that names
  // no event gives no events; events whose folder is gone never match.
  Result<std::vector<model::SyncEvent>> ListSince(std::string_view sinceID, const std::vector<std::string>& folderIDs);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
