// The share service: the rules behind the share and permission endpoints.
// A folder's owner (its creator, the holder of an "owner" share, or the
// owner of an ancestor: whoever resolves to the owner role) grants, changes
// and removes roles on it for users and groups. Every change to a share
// naming a user is announced to that user, after the database change, through
// the ChangeNotifier; changes to group shares are not announced.
//
// Errors carry the texts the endpoints may show. The owner test fails with a
// Forbidden error and nothing else here does, so a handler can tell "not the
// owner" from every other failure by kind. Database failures (a duplicate
// share, a role outside the vocabulary, an unknown group) come back
// unchanged, with SQLite's message.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own beyond repositories over the shared Querier and the notifier, which is
// itself called from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/enums.h"
#include "model/share.h"
#include "share/change_notifier.h"
#include "store/folder_repo.h"
#include "store/share_repo.h"
#include "store/sqlite.h"
#include "store/user_repo.h"

namespace fernlow::share {

class Service {
 public:
  // `db` and `notifier` must outlive the service; `notifier` may be null,
  // which switches the notices off.
  Service(store::Querier& db, ChangeNotifier* notifier) : shares_(db), folders_(db), users_(db), notifier_(notifier) {}

  // Shares the folder with the account of exactly this address (no case
  // folding) and tells that user. Errors, in the order checked:
  // "folder not found: <cause>", "only owner can manage shares" (Forbidden),
  // "user not found: <cause>", "cannot share folder with its owner",
  // "cannot share folder with yourself", then the database's own.
  Result<model::Share> Create(std::string_view folderID, std::string_view email, std::string_view role,
                              std::string_view createdBy);

  // Shares the folder with a group, which need not be checked beforehand:
  // an unknown one fails on the foreign key. No notice goes out.
  Result<model::Share> CreateGroupShare(std::string_view folderID, std::string_view groupID, std::string_view role,
                                        std::string_view createdBy);

  // Sets a share's role; "only owner can modify shares" (Forbidden) unless
  // the requester is owner of the share's folder.
  Result<model::Share> Update(std::string_view id, std::string_view role, std::string_view requesterID);

  // Removes a share; "only owner can remove shares" (Forbidden) unless the
  // requester is owner of the share's folder.
  Status Delete(std::string_view id, std::string_view requesterID);

  // The user holds some role, any, on the folder: who may list its shares.
  bool HasAnyRole(std::string_view folderID, std::string_view userID);

  // The shares placed on the folder itself, with each target's address or
  // group name.
  Result<std::vector<model::Share>> ListByFolder(std::string_view folderID);

 private:
  // The user resolves to the owner role on the folder.
  bool IsOwner(std::string_view folderID, std::string_view userID);
  void Notify(std::string_view folderID, std::string_view action, std::string_view targetUserID,
              std::string_view changedByUserID);

  store::ShareRepo shares_;
  store::FolderRepo folders_;
  store::UserRepo users_;
  ChangeNotifier* notifier_;
};

}  // namespace fernlow::share
