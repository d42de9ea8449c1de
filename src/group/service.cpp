/*
 * Checks who may change groups and memberships, and carries out the changes. Each change runs as a
 * lambda inside Database::Write and builds its own GroupRepo on the transaction's querier, so the
 * reads behind a check and the write that follows belong together; the plain reads use the member
 * repositories instead. The member operations share ManagedGroup for loading the group and testing
 * the caller, while Create and Update leave the placement under a parent to CheckNewParent. Errors
 * are returned as values at the first failing step, so the order of the checks decides which
 * refusal a caller sees.
 */
#include "group/service.h"

#include <utility>

#include "group/hierarchy.h"
#include "model/audit.h"
#include "model/enums.h"
#include "store/audit_writer.h"
#include "store/vocabulary.h"

namespace fernlow::group {

namespace {

// Copies the views into strings, so the entry does not depend on the caller's buffers. The group's
// ID goes into Resource.
model::AuditLog EntryOf(std::string_view userID, model::AuditAction action, std::string_view groupID,
                        std::string detail) {
  return model::AuditLog{
      .UserID = std::string(userID),
      .Action = action,
      .Resource = std::string(groupID),
      .Detail = std::move(detail),
  };
}

// The group of a member operation, for a caller who manages it. Errors:
// the group's read failure; Forbidden with `refusal` for a caller who does
// not manage it; the manager test's read failure at ManagerCheck.
Result<model::Group> ManagedGroup(store::GroupRepo& groups, std::string_view groupID, std::string_view actorID,
                                  std::string_view refusal) {
  auto group = groups.GetByID(groupID);
  if (!group) return group;
  auto manages = IsManager(groups, *group, actorID);
  // Only this failure gets the stage mark. A group that could not be read is returned unmarked
  // above, so its own text can reach the client.
  if (!manages) return Fail(AtStage(GroupStage::ManagerCheck, manages.error()));
  if (!*manages) return Fail(ForbiddenError(std::string(refusal)));
  return group;
}

}  // namespace

// These two repositories work outside any transaction begun here; using them inside a Write lambda
// would take the read out of the transaction that guards the change.
Service::Service(store::Database& db) : db_(db), groups_(db), users_(db) {}

Status Service::CheckAdministrator(std::string_view userID) {
  auto user = users_.GetByID(userID);
  // A missing account is let through to the next line, which refuses it like an ordinary user;
  // only a read that really failed is returned as it is.
  if (!user && !user.error().IsNotFound()) return Fail(user.error());
  if (!user || user->Role != model::UserRole::Admin) return Fail(ForbiddenError("admin access required"));
  return {};
}

Result<model::Group> Service::Create(std::string_view name, std::string_view description, std::string_view ownerID,
                                     const std::optional<std::string>& parentID) {
  if (name.empty()) return Fail(InvalidError("group name is required"));
  return db_.Write([&](store::Querier& q) -> Result<model::Group> {
    store::GroupRepo groups(q);
    if (parentID) {
      // Passing nullopt for the group skips the cycle walk, and the check ends once the owner is
      // known to manage the parent.
      if (auto st = CheckNewParent(groups, std::nullopt, *parentID, ownerID); !st) return Fail(st.error());
    }
    // The group row and the owner's membership commit together: a group
    // without its owner as member would have no admin member.
    auto created = groups.Create(name, description, ownerID, parentID, model::GroupType::Normal);
    if (!created) return created;
    store::RecordAudit(
        q, EntryOf(ownerID, model::AuditAction::GroupCreate, created->ID, "created group: " + created->Name));
    return created;
  });
}

Result<model::GroupWithMembers> Service::GetByID(std::string_view id) {
  // The group is read first, so that an unknown ID is an error and not a group with no members.
  auto group = groups_.GetByID(id);
  if (!group) return Fail(group.error());
  auto members = groups_.ListMembers(id);
  if (!members) return Fail(members.error());
  return model::GroupWithMembers{.Group = std::move(*group), .Members = std::move(*members)};
}

Result<std::vector<model::Group>> Service::List() { return groups_.List(); }

Result<std::vector<model::Group>> Service::ListByUser(std::string_view userID) { return groups_.ListByUser(userID); }

Result<model::Group> Service::Update(std::string_view id, std::string_view name, std::string_view description,
                                     std::string_view userID, const std::optional<std::string>& parentID) {
  return db_.Write([&](store::Querier& q) -> Result<model::Group> {
    store::GroupRepo groups(q);
    auto group = groups.GetByID(id);
    if (!group) return Fail(group.error());
    auto manages = IsManager(groups, *group, userID);
    // No stage mark is needed here, since the handler answers every failure of an update alike.
    if (!manages) return Fail(manages.error());
    if (!*manages) return Fail(ForbiddenError("only group owner or admin can update"));
    // Keeping the current parent grants nothing new; clearing it takes away.
    // Only a different parent is checked.
    if (parentID && parentID != group->ParentID) {
      // For a group under A, a request naming A again skips this check, while one naming B needs
      // the caller to manage B, and B must not lie below the group. A top-level group has no
      // parent to match, so any named parent is checked.
      if (auto st = CheckNewParent(groups, id, *parentID, userID); !st) return Fail(st.error());
    }
    auto updated = groups.Update(id, name, description, parentID);
    if (!updated) return updated;
    store::RecordAudit(q, EntryOf(userID, model::AuditAction::GroupUpdate, id, "updated group: " + updated->Name));
    return updated;
  });
}

Status Service::Delete(std::string_view id, std::string_view userID) {
  return db_.Write([&](store::Querier& q) -> Status {
    store::GroupRepo groups(q);
    auto group = groups.GetByID(id);
    if (!group) return Fail(group.error());
    // Stricter than IsManager: an admin member is refused as well. As this comes before the type
    // check, a non-owner gets this refusal for a system group too.
    if (group->OwnerID != userID) return Fail(ForbiddenError("only group owner can delete"));
    if (group->Type == model::GroupType::System) return Fail(ForbiddenError("cannot delete system group"));
    if (auto st = groups.Delete(id); !st) return st;
    // Uses the name read before the delete, as the row is gone by now.
    store::RecordAudit(q, EntryOf(userID, model::AuditAction::GroupDelete, id, "deleted group: " + group->Name));
    return {};
  });
}

Status Service::AddMember(std::string_view groupID, std::string_view email, std::optional<model::GroupRole> role,
                          std::string_view actorID) {
  return db_.Write([&](store::Querier& q) -> Status {
    store::GroupRepo groups(q);
    auto group = ManagedGroup(groups, groupID, actorID, "only group owner or admin can add members");
    if (!group) return Fail(group.error());
    // Looked up only after the manager test, so a caller without rights gets the same refusal
    // whether or not the address has an account.
    auto user = store::UserRepo(q).GetByEmail(email);
    if (!user) {
      if (user.error().IsNotFound()) return Fail(NotFoundError("user not found"));
      return Fail(AtStage(GroupStage::MemberLookup, user.error()));
    }
    // Tested last: with both an unknown address and an unknown role, the caller is told "user not
    // found".
    if (!role) return Fail(store::OutsideVocabulary<model::GroupRole>());
    return groups.AddMember(groupID, user->ID, *role);
  });
}

Status Service::RemoveMember(std::string_view groupID, std::string_view userID, std::string_view actorID) {
  return db_.Write([&](store::Querier& q) -> Status {
    store::GroupRepo groups(q);
    auto group = ManagedGroup(groups, groupID, actorID, "only group owner or admin can remove members");
    if (!group) return Fail(group.error());
    // Holds for every caller, the owner included. Other managers can be removed, even by
    // themselves.
    if (userID == group->OwnerID) return Fail(ForbiddenError("cannot remove group owner"));
    return groups.RemoveMember(groupID, userID);
  });
}

Status Service::UpdateMemberRole(std::string_view groupID, std::string_view memberID, model::GroupRole role,
                                 std::string_view actorID) {
  return db_.Write([&](store::Querier& q) -> Status {
    store::GroupRepo groups(q);
    auto group = ManagedGroup(groups, groupID, actorID, "only group owner or admin can update member roles");
    if (!group) return Fail(group.error());
    // The owner's membership is not exempt. An owner set to "member" still manages the group,
    // because IsManager compares OwnerID before it reads any role.
    return groups.UpdateMemberRole(groupID, memberID, role);
  });
}

}  // namespace fernlow::group
