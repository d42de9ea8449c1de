// Taking apart a folder subtree that a deletion has marked (FolderRepo::
// MarkDeleting), in bounded write transactions instead of one: first the
// file rows, each with its trash entry and its "delete" event in the same
// transaction as its row, then the folder rows, deepest first, each with
// its tombstone (store/folder_tombstone_repo.h), so that the events of the
// subtree stay within reach of a client following a folder above. A
// transaction takes file rows a batch at a time and commits after the
// first batch during which another writer waited for the lock (at the
// latest after `maxBatches`); it then leaves the lock free for a few
// milliseconds so that the waiting writers get their turn. No writer waits for much more than one batch, and with
// no one waiting the deletion goes in few large transactions (small ones
// would write the pages of the tables' random-keyed indexes again and
// again).
//
// The marks make the slices add up to one deletion: the schema refuses any
// file or folder entering the subtree, and no read finds a marked folder,
// so nothing is added, moved out or seen while the subtree is taken apart.
// Run again on the same subtree, the removal goes on where it stopped.
//
// These transactions are begun by hand (store::Database::Begin) rather
// than through Database::Write: a slice decides when to commit from inside
// (after the batch during which another writer waited), and commits and
// pauses again and again within one call; Write's one transaction per use
// case is just what a slice must not be.
//
// Thread-safety: a plain function over the shared Database; deletions of
// different subtrees may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/database.h"

namespace fernlow::folder {

struct RemovalOptions {
  // File rows per batch; folder rows per transaction.
  int64_t batchRows = 1000;
  // Batches of file rows per transaction at the most.
  int64_t maxBatches = 10;
};

// Removes every file and folder row of the marked subtree under `rootID`,
// the root last; every file goes into its owner's trash, `deletedBy` named
// in its entry, keeps its saved versions there and is logged as deleted by
// `deletedBy` in its folder's log (not broadcast: nobody may view a folder
// being deleted). Errors: the database's, a refused trash entry's or
// event's; the transactions committed before stay.
// `finish` runs on the last transaction, the one that removes the root's
// row, so that what records the deletion commits with it; its failure
// fails that transaction.
using FinishRemoval = std::function<Status(store::Querier&)>;
Status RemoveMarkedSubtree(store::Database& db, std::string_view rootID, std::string_view deletedBy,
                           const RemovalOptions& options, const FinishRemoval& finish);

}  // namespace fernlow::folder
