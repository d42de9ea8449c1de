// The share service: the rules behind the share and permission endpoints.
// A folder's owner (its creator, the holder of an "owner" share, or the
// owner of an ancestor: whoever resolves to the owner role) grants, changes
// and removes roles on it for users and groups. Every change to a share
// naming a user is announced to that user, after the database change, through
// the ChangeNotifier; changes to group shares are not announced.
//
// Each change is one write transaction (Database::Write) holding the checks
// that guard it and the row it writes, so the owner test still holds when
// the change commits; the notice goes out after the commit.
//
// Errors carry the texts the endpoints may show, and only the caller's own
// faults carry such a text: "folder not found", "user not found", "group
// not found" (NotFound), "invalid role" (Invalid), "folder already shared
// with this user" (Conflict). The owner and role tests fail with a
// Forbidden error and nothing else here does, so a handler can tell "not
// the owner" from every other failure by kind; a role that could not be
// read at all fails at ShareStage::RoleCheck with the database's cause, so
// that a reply can name the refusal while the cause is logged. Every other
// failure is the server's own and keeps the database's message, for the
// log alone.
//
// The role of a change is the one its request named, or nullopt when the
// request named a text outside the vocabulary: that is refused at the step
// that would write it, after every check before it.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own beyond the shared database, a repository over it and the notifier,
// which is itself called from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/enums.h"
#include "model/share.h"
#include "share/change_notifier.h"
#include "store/database.h"
#include "store/folder_repo.h"
#include "store/role_resolution.h"
#include "store/share_repo.h"
#include "store/user_repo.h"

namespace fernlow::share {

enum class ShareStage { RoleCheck = 1 };

class Service {
 public:
  // `db` and `notifier` must outlive the service; `notifier` may be null,
  // which switches the notices off.
  Service(store::Database& db, ChangeNotifier* notifier) : db_(db), shares_(db), roles_(db), notifier_(notifier) {}

  // Shares the folder with the account of exactly this address (no case
  // folding) and tells that user. Errors, in the order checked:
  // "folder not found", "only owner can manage shares" (Forbidden; a failed
  // role read at RoleCheck), "user not found", "cannot share folder with
  // its owner", "cannot share folder with yourself", "invalid role",
  // "folder already shared with this user", then the database's own.
  Result<model::Share> Create(std::string_view folderID, std::string_view email, std::optional<model::Role> role,
                              std::string_view createdBy);

  // Shares the folder with a group, which is not looked for beforehand: an
  // unknown one fails the insert's foreign key, "group not found". The
  // folder, owner and role tests are those of Create. No notice goes out.
  Result<model::Share> CreateGroupShare(std::string_view folderID, std::string_view groupID,
                                        std::optional<model::Role> role, std::string_view createdBy);

  // Sets a share's role; "only owner can modify shares" (Forbidden; a
  // failed role read at RoleCheck) unless the requester is owner of the
  // share's folder, then "invalid role". An unknown share: NotFound.
  Result<model::Share> Update(std::string_view id, std::optional<model::Role> role, std::string_view requesterID);

  // Removes a share; "only owner can remove shares" (Forbidden; a failed
  // role read at RoleCheck) unless the requester is owner of the share's
  // folder.
  Status Delete(std::string_view id, std::string_view requesterID);

  // The shares placed on the folder itself, with each target's address or
  // group name, for a user who holds some role, any, on the folder.
  // Errors: Forbidden when he holds none (an unknown folder too); a failed
  // role read at RoleCheck; the listing's own.
  Result<std::vector<model::Share>> ListByFolder(std::string_view folderID, std::string_view userID);

  // The folders other users share with this one, directly or through his
  // groups, each with his role there and the share that gives it, by name
  // (store::ShareRepo::ListIncoming). Errors: the listing's.
  Result<std::vector<model::IncomingShare>> ListIncoming(std::string_view userID);

 private:
  void Notify(std::string_view folderID, std::string_view action, std::string_view targetUserID,
              std::string_view changedByUserID);

  store::Database& db_;
  store::ShareRepo shares_;
  store::RoleResolution roles_;
  ChangeNotifier* notifier_;
};

}  // namespace fernlow::share
