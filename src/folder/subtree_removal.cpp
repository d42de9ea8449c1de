#include "folder/subtree_removal.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "model/enums.h"
#include "store/event_repo.h"
#include "store/file_repo.h"
#include "store/folder_repo.h"
#include "store/folder_tombstone_repo.h"
#include "store/trash_repo.h"
#include "trash/trash_entries.h"

namespace fernlow::folder {

namespace {

using Clock = std::chrono::steady_clock;

// How long the write lock stays free after a transaction that others
// waited behind: they retry every millisecond (store/sqlite.h), so they
// take their turn between two slices instead of after the whole deletion.
// Nobody waiting, the next slice follows at once.
constexpr std::chrono::milliseconds kPauseForWaitingWriters{5};

// `held`: when the transaction took the write lock.
Status CommitAndGiveWay(store::Transaction& tx, Clock::time_point held) {
  if (auto st = tx.Commit(); !st) return st;
  if (store::LastLockWait() >= held) std::this_thread::sleep_for(kPauseForWaitingWriters);
  return {};
}

// The file's "delete" in its folder's log, for the transaction that takes
// its row. The folder goes with this deletion, so the event names it
// without the reference that would be cleared again; nobody can view a
// folder being deleted, so the event is not broadcast either: followers
// of the subtree read it, and the folder's own "delete" stands for it live.
model::SyncEvent RemovalOf(const model::File& file, std::string_view deletedBy) {
  return model::SyncEvent{.FolderID = file.FolderID,
                          .UserID = std::string(deletedBy),
                          .Action = model::EventAction::Delete,
                          .Path = file.Path};
}

// Up to `limit` files of the folders from `next` on, each into the trash,
// its row removed and its deletion logged, on the transaction. Advances
// `next` past every folder it emptied; returns how many files it took.
Result<int64_t> RemoveFiles(store::Transaction& tx, const std::vector<std::string>& folderIDs, size_t& next,
                            int64_t limit, std::string_view deletedBy) {
  store::FileRepo files(tx);
  store::TrashRepo trash(tx);
  store::EventRepo events(tx);
  std::vector<std::string> removed;
  std::vector<model::SyncEvent> logged;
  int64_t room = limit;
  while (room > 0 && next < folderIDs.size()) {
    auto list = files.ListByFolderUpTo(folderIDs[next], room);
    if (!list) return Fail(list.error());
    // The entries name the owner of the folder each file was deleted from.
    auto folderOwner = list->empty() ? Result<std::string>() : store::FolderRepo(tx).GetOwnerID(folderIDs[next]);
    if (!folderOwner) return Fail(folderOwner.error());
    for (const model::File& file : *list) {
      if (auto moved = trash::MoveFileToTrash(trash, file, deletedBy, *folderOwner); !moved) {
        // Without its entry the file would be lost: the transaction fails whole.
        Logf("[trash] failed to move file {} to trash: {}", file.ID, moved.error().message);
        return Fail(moved.error());
      }
      logged.push_back(RemovalOf(file, deletedBy));
      removed.push_back(file.ID);
    }
    room -= static_cast<int64_t>(list->size());
    if (room > 0) ++next;  // fewer than asked for: the folder is empty
  }
  // A trashed file keeps its versions with its entry.
  if (auto st = files.DeleteByIDs(removed); !st) return Fail(st.error());
  if (auto st = events.AppendAll(logged, {.Unreferenced = true}); !st) {
    return Fail(WrapError("record file delete events", st.error()));
  }
  return static_cast<int64_t>(removed.size());
}

// One transaction: batches of files from folder `next` on, until another
// writer waits for the lock or the transaction reaches its bound. Moves
// `next` on only once the transaction has committed.
Status RemoveFileSlice(store::Database& db, const std::vector<std::string>& folderIDs, size_t& next,
                       std::string_view deletedBy, const RemovalOptions& options) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  const Clock::time_point held = Clock::now();
  size_t folder = next;
  for (int64_t batch = 0; batch < options.maxBatches && folder < folderIDs.size(); ++batch) {
    auto taken = RemoveFiles(*tx, folderIDs, folder, options.batchRows, deletedBy);
    if (!taken) return Fail(taken.error());
    if (store::LastLockWait() >= held) break;
  }
  if (auto st = CommitAndGiveWay(*tx, held); !st) return st;
  next = folder;
  return {};
}

// One transaction: the folder rows from `end` back to `end` - batchRows,
// each after the folders below it, so that the foreign keys take only its
// shares (a cascade from the top of a deep tree would pass SQLite's limit
// on nested triggers). Moves `end` down past them. The slice that reaches
// the root runs `finish` before its commit.
Status RemoveFolderSlice(store::Database& db, const std::vector<std::string>& folderIDs, size_t& end,
                         std::string_view deletedBy, const RemovalOptions& options, const FinishRemoval& finish) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  const Clock::time_point held = Clock::now();
  store::FolderRepo folders(*tx);
  store::FolderTombstoneRepo tombstones(*tx);
  const size_t rows = static_cast<size_t>(options.batchRows);
  const size_t begin = end > rows ? end - rows : 0;
  for (size_t i = end; i-- > begin;) {
    // A folder row takes its files with it (ON DELETE CASCADE). Files that
    // entered since the folder was emptied (another deletion of a folder
    // below gave its part back meanwhile) go into the trash first, never
    // silently with the row.
    const std::vector<std::string> one{folderIDs[i]};
    for (size_t emptied = 0; emptied == 0;) {
      auto taken = RemoveFiles(*tx, one, emptied, options.batchRows, deletedBy);
      if (!taken) return Fail(taken.error());
    }
    // Its events stay in its log, and its tombstone keeps them within
    // reach of whoever follows a folder above.
    if (auto st = tombstones.Record(folderIDs[i]); !st) return st;
    if (auto st = folders.Delete(folderIDs[i]); !st) return st;
  }
  if (begin == 0) {
    if (auto st = finish(*tx); !st) return st;
  }
  if (auto st = CommitAndGiveWay(*tx, held); !st) return st;
  end = begin;
  return {};
}

}  // namespace

Status RemoveMarkedSubtree(store::Database& db, std::string_view rootID, std::string_view deletedBy,
                           const RemovalOptions& given, const FinishRemoval& finish) {
  // Every transaction must take something, or the loops below would not end.
  RemovalOptions options = given;
  options.batchRows = std::max<int64_t>(options.batchRows, 1);
  options.maxBatches = std::max<int64_t>(options.maxBatches, 1);
  // Read once: the marks keep the subtree from changing shape. Breadth
  // first, so every folder comes after its parent.
  auto subtree = store::FolderRepo(db).ListSubtreeIDs(rootID);
  if (!subtree) return Fail(subtree.error());
  // Nothing left to take apart (the root row went already): the deletion
  // is still recorded.
  if (subtree->empty()) return db.Write(finish);
  for (size_t next = 0; next < subtree->size();) {
    if (auto st = RemoveFileSlice(db, *subtree, next, deletedBy, options); !st) return st;
  }
  for (size_t end = subtree->size(); end > 0;) {
    if (auto st = RemoveFolderSlice(db, *subtree, end, deletedBy, options, finish); !st) return st;
  }
  return {};
}

}  // namespace fernlow::folder
