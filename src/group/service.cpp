/*
 * Checks who may change a group, then hands the work to the repositories. Create and Update build
 * a GroupRepo on a transaction of their own, so that their checks and the write belong together,
 * and commit before they audit. The other operations use the long-lived repositories on db_; those
 * that change memberships read the group afresh and ask IsManager before the write.
 */
#include "group/service.h"

#include <utility>

#include "base/log.h"
#include "group/hierarchy.h"
#include "model/audit.h"
#include "model/enums.h"

namespace fernlow::group {

Service::Service(store::Database& db) : db_(db), groups_(db), users_(db), audit_(db) {}

bool Service::IsAdministrator(std::string_view userID) {
  auto user = users_.GetByID(userID);
  return user && user->Role == model::UserRoleAdmin;
}

Result<model::Group> Service::Create(std::string_view name, std::string_view description, std::string_view ownerID,
                                     const std::optional<std::string>& parentID) {
  if (name.empty()) return Fail(InvalidError("group name is required"));
  auto tx = db_.Begin();
  if (!tx) return Fail(tx.error());
  store::GroupRepo groups(*tx);
  if (parentID) {
    // std::nullopt stands where Update passes the group's id: a new group has none yet, so it
    // cannot already lie above its parent.
    if (auto st = CheckNewParent(groups, std::nullopt, *parentID, ownerID); !st) return Fail(st.error());
  }
  // The group row and the owner's membership commit together: a group
  // without its owner as member would have no admin member.
  auto created = groups.Create(name, description, ownerID, parentID, model::GroupTypeNormal);
  if (!created) return Fail(created.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  // audit_ works on db_ and not on the transaction, so this must follow the commit: any earlier, a
  // failing commit would leave an entry for a group that was never created.
  Audit(ownerID, model::AuditGroupCreate, created->ID, "created group: " + created->Name, "create");
  return created;
}

Result<model::GroupWithMembers> Service::GetByID(std::string_view id) {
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
  auto tx = db_.Begin();
  if (!tx) return Fail(tx.error());
  // The reads and the write below must go through this repository and not through groups_, which
  // works outside the transaction; the parent check could then rest on rows that change before the
  // update.
  store::GroupRepo groups(*tx);
  auto group = groups.GetByID(id);
  if (!group) return Fail(group.error());
  if (!IsManager(groups, *group, userID)) return Fail(ForbiddenError("only group owner or admin can update"));
  // Keeping the current parent grants nothing new; clearing it takes away.
  // Only a different parent is checked.
  if (parentID && parentID != group->ParentID) {
    if (auto st = CheckNewParent(groups, id, *parentID, userID); !st) return Fail(st.error());
  }
  // An absent parentID is passed on as well and detaches the group: with ParentID "p1", passing
  // "p1" skips the check, "p2" is checked first, and no value clears it. A caller who only renames
  // must therefore repeat the current parent.
  auto updated = groups.Update(id, name, description, parentID);
  if (!updated) return Fail(updated.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  Audit(userID, model::AuditGroupUpdate, id, "updated group: " + updated->Name, "update");
  return updated;
}

Status Service::Delete(std::string_view id, std::string_view userID) {
  auto group = groups_.GetByID(id);
  if (!group) return Fail(group.error());
  // Compares with OwnerID instead of calling IsManager, because a group admin may not delete.
  // Coming before the system test, it gives other users the same refusal for system and ordinary
  // groups.
  if (group->OwnerID != userID) return Fail(ForbiddenError("only group owner can delete"));
  if (group->Type == model::GroupTypeSystem) return Fail(ForbiddenError("cannot delete system group"));
  if (auto st = groups_.Delete(id); !st) return st;
  // The name comes from the copy read before the deletion.
  Audit(userID, model::AuditGroupDelete, id, "deleted group: " + group->Name, "delete");
  return {};
}

Status Service::AddMember(std::string_view groupID, std::string_view email, std::string_view role,
                          std::string_view actorID) {
  auto group = groups_.GetByID(groupID);
  if (!group) return Fail(group.error());
  if (!IsManager(groups_, *group, actorID)) return Fail(ForbiddenError("only group owner or admin can add members"));
  auto user = users_.GetByEmail(email);
  // Replaces whatever error the lookup gave. The manager check has passed by now, so only managers
  // can learn here whether an address has an account.
  if (!user) return Fail(NotFoundError("user not found"));
  return groups_.AddMember(groupID, user->ID, role);
}

Status Service::RemoveMember(std::string_view groupID, std::string_view userID, std::string_view actorID) {
  auto group = groups_.GetByID(groupID);
  if (!group) return Fail(group.error());
  if (!IsManager(groups_, *group, actorID)) {
    return Fail(ForbiddenError("only group owner or admin can remove members"));
  }
  // Applies to the owner's own request too; otherwise OwnerID would name a user who is no longer a
  // member.
  if (userID == group->OwnerID) return Fail(ForbiddenError("cannot remove group owner"));
  return groups_.RemoveMember(groupID, userID);
}

Status Service::UpdateMemberRole(std::string_view groupID, std::string_view memberID, std::string_view role,
                                 std::string_view actorID) {
  auto group = groups_.GetByID(groupID);
  if (!group) return Fail(group.error());
  if (!IsManager(groups_, *group, actorID)) {
    return Fail(ForbiddenError("only group owner or admin can update member roles"));
  }
  return groups_.UpdateMemberRole(groupID, memberID, role);
}

// Returns nothing, so callers have no audit result to act on. The view parameters share one type,
// so swapped arguments would still compile: the group's ID belongs in Resource, and `what` appears
// only in the log line.
void Service::Audit(std::string_view userID, std::string_view action, std::string_view groupID, std::string detail,
                    std::string_view what) {
  model::AuditLog entry{
      .UserID = std::string(userID),
      .Action = std::string(action),
      .Resource = std::string(groupID),
      .Detail = std::move(detail),
  };
  if (auto st = audit_.Create(entry); !st) Logf("failed to record group {} audit: {}", what, st.error().message);
}

}  // namespace fernlow::group
