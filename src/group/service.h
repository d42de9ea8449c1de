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
// must not be the group itself or lie below it. These checks run in the
// same write transaction (BEGIN IMMEDIATE) as the change, so two crosswise
// moves cannot both pass and close a cycle. A new group and its owner's
// membership commit together.
//
// Audit entries of create, update and delete are best-effort: a failure is
// logged and never fails the operation.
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
#include "store/audit_repo.h"
#include "store/database.h"
#include "store/group_repo.h"
#include "store/user_repo.h"

namespace fernlow::group {

class Service {
 public:
  // `db` must outlive the service.
  explicit Service(store::Database& db);

  // True when the account exists and has the user role "admin" (a failed
  // read counts as no).
  bool IsAdministrator(std::string_view userID);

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
  // Errors: the group's read failure; Forbidden "only group owner or admin
  // can update"; for a parent other than the current one, its read
  // failure, Forbidden when `userID` does not manage it, Invalid when it is
  // the group itself or one of its descendants; the database's.
  Result<model::Group> Update(std::string_view id, std::string_view name, std::string_view description,
                              std::string_view userID, const std::optional<std::string>& parentID);

  // Errors: the group's read failure; Forbidden "only group owner can
  // delete", then "cannot delete system group"; the database's (a group
  // that is still another's parent).
  Status Delete(std::string_view id, std::string_view userID);

  // Adds the account with exactly this address. Errors: the group's read
  // failure; Forbidden "only group owner or admin can add members";
  // NotFound "user not found"; the database's (already a member, a role
  // outside the vocabulary).
  Status AddMember(std::string_view groupID, std::string_view email, std::string_view role,
                   std::string_view actorID);

  // Removing a non-member is no error. Errors: the group's read failure;
  // Forbidden "only group owner or admin can remove members", "cannot
  // remove group owner"; the database's.
  Status RemoveMember(std::string_view groupID, std::string_view userID, std::string_view actorID);

  // Changing a non-member is no error. Errors: the group's read failure;
  // Forbidden "only group owner or admin can update member roles"; the
  // database's.
  Status UpdateMemberRole(std::string_view groupID, std::string_view memberID, std::string_view role,
                          std::string_view actorID);

 private:
  void Audit(std::string_view userID, std::string_view action, std::string_view groupID, std::string detail,
             std::string_view what);

  store::Database& db_;
  store::GroupRepo groups_;
  store::UserRepo users_;
  store::AuditRepo audit_;
};

}  // namespace fernlow::group
