// The group service: the rules behind the /api/groups endpoints. Groups
// collect users so that a folder can be shared with all of them at once;
// each group has an owner and members with a group role ("member" or
// "admin"), and may hang below a parent group, whose shares its members
// then inherit.
//
// A group's managers are its owner and its members with the group role
// "admin". Managers update the group and its memberships; only the owner
// deletes it, and the system group is never deleted.
//
// Because a parent passes its shares down, placing a group under a parent
// is guarded: the caller must manage the new parent as well, and the parent
// must not be the group itself or lie below it. Every change runs in one
// write transaction (Database::Write) with the checks that guard it, so two
// crosswise moves cannot both pass and close a cycle, and a manager test
// still holds when its change commits. A new group and its owner's
// membership commit together.
//
// Create, update and delete write their audit entry in the same
// transaction, best-effort (store::RecordAudit): a refused entry is logged
// and never fails the operation.
//
// Errors are values with a kind; where a member operation's reply names a
// refusal, a read failing at that step is marked with its GroupStage, so
// that the reply can stay the refusal's while the cause is logged.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own and relies on the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/group.h"
#include "store/database.h"
#include "store/group_repo.h"
#include "store/user_repo.h"

namespace fernlow::group {

enum class GroupStage { ManagerCheck = 1, MemberLookup };

class Service {
 public:
  // `db` must outlive the service.
  explicit Service(store::Database& db);

  // Passes when the account exists and has the user role "admin". Errors:
  // Forbidden "admin access required"; the account's read failure other
  // than not found.
  Status CheckAdministrator(std::string_view userID);

  // A new ordinary group owned by `ownerID`, who becomes its "admin"
  // member in the same transaction. Errors: Invalid "group name is
  // required"; with a parent, the parent's read failure, or Forbidden when
  // the owner does not manage the parent; the database's.
  Result<model::Group> Create(std::string_view name, std::string_view description, std::string_view ownerID,
                              const std::optional<std::string>& parentID);

  // The group and its members, earliest first.
  Result<model::GroupWithMembers> GetByID(std::string_view id);
  // Every group by name.
  Result<std::vector<model::Group>> List();
  // The groups the user is a direct member of, by name.
  Result<std::vector<model::Group>> ListByUser(std::string_view userID);

  // Sets name, description and parent (an absent parent clears it).
  // Errors: the group's read failure; the manager test's read failure;
  // Forbidden "only group owner or admin can update"; for a parent other than the current one, its read
  // failure, Forbidden when `userID` does not manage it, Invalid when it is
  // the group itself or one of its descendants; the database's.
  Result<model::Group> Update(std::string_view id, std::string_view name, std::string_view description,
                              std::string_view userID, const std::optional<std::string>& parentID);

  // Errors: the group's read failure; Forbidden "only group owner can
  // delete", then "cannot delete system group"; the database's (a group
  // that is still another's parent).
  Status Delete(std::string_view id, std::string_view userID);

  // Adds the account with exactly this address, in `role`: the group role
  // the request named, nullopt for a text outside the vocabulary. Errors:
  // the group's read failure; Forbidden "only group owner or admin can add
  // members" (a failed manager test at ManagerCheck); NotFound "user not
  // found" (a failed look-up at MemberLookup); a role outside the vocabulary
  // refused as the database refuses such a row (store::OutsideVocabulary);
  // the database's (already a member).
  Status AddMember(std::string_view groupID, std::string_view email, std::optional<model::GroupRole> role,
                   std::string_view actorID);

  // Removing a non-member is no error. Errors: the group's read failure;
  // Forbidden "only group owner or admin can remove members" (a failed
  // manager test at ManagerCheck), "cannot remove group owner"; the
  // database's.
  Status RemoveMember(std::string_view groupID, std::string_view userID, std::string_view actorID);

  // Changing a non-member is no error. Errors: the group's read failure;
  // Forbidden "only group owner or admin can update member roles" (a failed
  // manager test at ManagerCheck); the database's.
  Status UpdateMemberRole(std::string_view groupID, std::string_view memberID, model::GroupRole role,
                          std::string_view actorID);

 private:
  store::Database& db_;
  store::GroupRepo groups_;
  store::UserRepo users_;
};

}  // namespace fernlow::group
