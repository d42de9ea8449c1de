// The folder service: the rules of the folder tree. A folder's path is its
// parent's path and its name; a rename or a move carries the paths of
// everything below it along and gives the moved subtree the space of its
// new place; deleting a folder puts the files of its whole subtree into
// their owners' trash; spaces are top folders with a space type. Every
// change to a folder is written to the event log and clears the cached
// hashes of the folders whose contents it changes, once it has committed.
//
// Bounds: no stored folder path is longer than kMaxPathBytes (the bound of
// file paths) and no folder lies deeper than `maxDepth` (a top-level folder
// is at depth 1). A create, rename or move that would pass them is refused
// with an Invalid error and changes nothing; a rename or a move measures
// its whole subtree after the change, in the change's own transaction.
//
// Each change is one write transaction (store::Database::Write), its event
// included: a move checks for a cycle, rewrites the subtree, measures it
// and records the event under the same write lock, and a failure of any
// step leaves nothing of the change behind. A deletion is the exception,
// since a large subtree would hold the lock for seconds: one short
// transaction marks the subtree (from then on no read finds it and nothing
// can enter it), then the subtree is taken apart in bounded transactions
// (folder/subtree_removal.h), each file's trash entry with its row, the
// deletion's event with the folder's own row. Should one of them fail, the
// marks come off what is left, which reappears as it stands; the files
// already in the trash stay there. A deletion a stop cut short is finished
// at the next start (FinishInterruptedDeletions). The walks over a subtree
// end even on a cycle of parent links already stored.
//
// Events: a creation and a rename are written to the folder's own log; a
// move ("move") and a deletion ("delete") to the log of the folder it
// leaves, so that who follows that folder learns what left it, and a move
// is listed for the new parent as well, so that who follows that one
// learns what entered. A folder without a parent, or a restricted one
// (whoever may view the folder above need not see it at all), keeps its
// move or deletion in its own log. Each metadata names the folder
// (model/event_metadata.h). Moves and deletions are broadcast, after the
// commit, to the viewers of the log's folder; each file a deletion takes
// is logged in its folder's log (folder/subtree_removal.h).
//
// Access checks are the caller's (the handler asks HasPermission first);
// UpdateSpace and DeleteSpace check the owner role themselves, inside
// their transaction, and the reads of many folders at once (List, GetTree)
// resolve the user's role on all of them in one walk. Every change fails with "record folder <action>
// event: <cause>" when its event cannot be stored.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own and relies on the database for atomicity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hashtree/merkle.h"
#include "model/actor.h"
#include "model/change_notifier.h"
#include "model/event.h"
#include "model/folder.h"
#include "store/access.h"
#include "store/database.h"
#include "store/event_repo.h"
#include "store/folder_repo.h"

namespace fernlow::folder {

struct ServiceOptions {
  model::ChangeNotifier* notifier = nullptr;  // null: moves and deletions go to the log only
  int64_t maxDepth = 256;                     // the deepest a folder may lie; a top-level folder is at depth 1
  int64_t deleteBatchRows = 1000;             // a deletion's batch of file rows, and its folder rows per transaction
  int64_t deleteMaxBatches = 10;              // a deletion's batches of file rows per transaction at the most
};

class Service {
 public:
  // Every collaborator must outlive the service.
  Service(store::Database& db, hashtree::MerkleService& merkle, ServiceOptions options = {});

  // A folder at the top ("/" + name) or under a parent (the parent's path
  // and the name, cleaned). Without a `spaceID`, a folder under a parent
  // takes the parent's space, or the parent itself when it is a space.
  // Errors: the name rules', "parent folder not found: <cause>", "invalid
  // folder name: path traversal detected", the bounds' (Invalid), the
  // database's (a path the owner already uses, an unknown space).
  Result<model::Folder> Create(std::string_view name, std::string_view ownerID,
                               const std::optional<std::string>& parentID, const std::optional<std::string>& spaceID);

  // The folder with its files and, at every level, the child folders the
  // user may view (his role on each resolved from the folder's down, so a
  // restricted one he holds nothing on stays out, with all below it), each
  // with its files and children. The whole subtree is resolved in one walk
  // and its files read in one query. A folder met twice (a stored cycle) is
  // listed once. Errors: Forbidden when the user may not view the folder
  // (also when it is not there), the reads'.
  Result<model::FolderTree> GetTree(std::string_view id, std::string_view requestingUserID);

  // Renames (`name`) and/or moves (`parentID`) the folder; an absent
  // argument leaves that property. Refused with an Invalid error when the
  // new parent is the folder itself or lies below it, or when a path of the
  // subtree would pass the bound (and, for a move, its depth). Records a
  // "rename" event even when nothing changed.
  Result<model::Folder> Update(std::string_view id, const std::optional<std::string>& name,
                               const std::optional<std::string>& parentID, const model::Actor& actor);

  // Deletes the folder and everything below it. Every file of the subtree
  // goes into its owner's trash (deleted by `userID`), its saved versions
  // staying with it. The deletion event commits with the last transaction;
  // the hash of the folder above follows it. Errors: not found for an
  // unknown folder or one already being deleted, the database's, a refused
  // trash entry's, the event's.
  Status Delete(std::string_view id, const model::Actor& actor);

  // Finishes every deletion that a stop interrupted, each as Delete would
  // have for the user who began it. Meant for start-up, before requests
  // are served. One that fails again is logged and given back like a
  // failed Delete; the others go on. Returns how many were finished.
  int FinishInterruptedDeletions();

  // A top-level space "/" + name. `spaceType` is the type the request
  // named, nullopt for a text outside the vocabulary. Errors: the name
  // rules', a type outside the vocabulary refused as the database refuses
  // such a row (store::OutsideVocabulary), the database's (a path the owner
  // already uses).
  Result<model::Folder> CreateSpace(std::string_view name, std::string_view ownerID,
                                    std::optional<model::SpaceType> spaceType, bool restricted);
  // Sets name, type and restricted flag of any folder the user owns; the
  // path stays. Errors: Forbidden "forbidden", the name rules', a type
  // outside the vocabulary as for CreateSpace, the database's.
  Result<model::Folder> UpdateSpace(std::string_view id, std::string_view name,
                                    std::optional<model::SpaceType> spaceType, bool restricted,
                                    std::string_view userID);
  // Delete, for a space the user owns that is not personal. Errors:
  // Forbidden "forbidden", "space not found: <cause>", Invalid "cannot delete
  // personal space", Delete's.
  Status DeleteSpace(std::string_view id, const model::Actor& actor);

  // The children of `parentID`, by name. For a user who may view the
  // parent: every child he may view, the parent's role handed down as the
  // resolution hands it (restricted children obeyed), all children resolved
  // in one walk. Otherwise, and at the top level (no parent): the folders
  // there that he owns or holds a share on, directly or through a group.
  Result<std::vector<model::Folder>> List(const std::optional<std::string>& parentID, std::string_view userID);
  // The spaces that the user owns or holds a share on, by name.
  Result<std::vector<model::Folder>> ListSpaces(std::string_view userID);

  // The user's role on the folder ranks at least `required`.
  bool HasPermission(std::string_view folderID, std::string_view userID, model::Role required);

 private:
  // Stores the event of a folder's change in the log of `logFolderID`, on
  // the change's transaction, and returns it as stored.
  Result<model::SyncEvent> RecordEvent(store::Querier& q, std::string_view logFolderID, std::string_view userID,
                                       model::EventAction action, std::string_view path, std::string metadata,
                                       const store::EventPlacement& placement = {});
  // Hands a committed move or deletion to the notifier, if there is one.
  void Broadcast(const std::optional<model::SyncEvent>& event, std::string_view actorDevice);
  // Reads the folder and marks it, on the deletion's first transaction;
  // returns it as it was. Errors: not found (also when already marked),
  // the database's.
  Result<model::Folder> Mark(store::Querier& q, std::string_view id, std::string_view userID);
  // Clears the cached hash of the folder and its ancestors, if any.
  void InvalidateHash(const std::optional<std::string>& folderID);
  // Refuses (Invalid) a subtree under `folderID` that passes the path bound,
  // or, with `checkDepth`, the depth bound. Run inside the change's
  // transaction, before its commit.
  Status CheckBounds(store::FolderRepo& folders, std::string_view folderID, bool checkDepth);
  // Takes the marked subtree apart, then records the deletion. On failure the marks of `userID` come off what is left.
  Status RemoveMarked(const model::Folder& folder, const model::Actor& actor);

  store::Database& db_;
  store::FolderRepo folderRepo_;
  store::Access access_;
  hashtree::MerkleService& merkle_;
  ServiceOptions options_;
};

}  // namespace fernlow::folder
