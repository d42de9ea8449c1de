// TrashRepo: the `trash` table of deleted files and folders, each kept until
// its expiry, and the purge of expired entries (the trash scheduler's work).
//
// Expiry is compared as text in the server's local time: an entry goes once
// the first 19 characters of its stored `expires_at` (local date and time to
// the second, as Create writes it) sort before the current local second. A
// change of the zone's offset between writing and purging (daylight saving,
// a moved server) shifts expiry by the difference.
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "model/trash.h"
#include "store/sqlite.h"

namespace fernlow::store {

// What a purge removed: how many entries, the content hashes their
// metadata named (one per file entry, repeats kept), whose blobs may now be
// unreferenced, and the original IDs of the file entries, whose versions
// went with them unless the file lives again.
struct PurgedEntries {
  int64_t Count = 0;
  std::vector<std::string> Hashes;
  std::vector<std::string> FileIDs;
};

class TrashRepo {
 public:
  explicit TrashRepo(Querier& db) : db_(db) {}

  // Gives `item` a new ID, then inserts it; `deleted_at` is the column
  // default (UTC), `item.DeletedAt` is not written.
  Status Create(model::TrashItem& item);
  // Not found when absent.
  Result<model::TrashItem> GetByID(std::string_view id);
  // What the user deleted, newest first.
  Result<std::vector<model::TrashItem>> ListByUser(std::string_view userID);
  // Every entry the user may have a say in, newest first (entries deleted
  // in the same second by ID, descending): filed under him, deleted by him,
  // or deleted from a folder he owns (as recorded in the entry, or, for
  // entries that record no folder owner, as it is now). The caller decides
  // which of them he may use. Read in pages of `pageRows`, each handed to
  // `visit` with no connection held (it may query, and move the entries
  // out): a long trash costs one page of records at a time, not all of
  // them. A failed read ends the walk with its error.
  Status EachConcerning(std::string_view userID, int64_t pageRows,
                        const std::function<void(std::vector<model::TrashItem>&)>& visit);
  Status Delete(std::string_view id);
  // Removes the entry and says what it kept (Count 0 when it was gone).
  Result<PurgedEntries> DeleteEntry(std::string_view id);
  // Removes every entry expired before the current local second and returns
  // how many went (0 when none).
  Result<int64_t> PurgeExpired();
  // PurgeExpired as if the clock read `now` (its wall-clock time in its own
  // zone offset is the cut-off).
  Result<int64_t> PurgeExpiredAsOf(const Timestamp& now);
  // The same purge, also naming the contents the removed entries kept.
  Result<PurgedEntries> PurgeExpiredEntries(const Timestamp& now);
  // How many entries may still need a content: those whose metadata
  // mentions the hash anywhere. The metadata is not parsed, so a stray
  // match may count; that only keeps a blob, where a missed one would
  // destroy a restorable file's content.
  Result<int64_t> CountByHash(std::string_view hash);

 private:
  Querier& db_;
};

// The cut-off text PurgeExpired compares against: `now`'s wall-clock time in
// its own offset as YYYY-MM-DD HH:MM:SS, with no fraction and no zone.
std::string PurgeCutoffText(const Timestamp& now);

}  // namespace fernlow::store
