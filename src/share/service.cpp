/*
 * Applies the owner rule to share changes and announces those that concern a single user. Each
 * change runs in the same order: load the folder or share, test that the caller resolves to owner,
 * write through the repository, then notify. An early return at any step skips the rest, so a
 * failed write sends no notice. The two read methods do not apply the owner rule.
 */
#include "share/service.h"

#include <string>

#include "model/role.h"

namespace fernlow::share {

namespace {

constexpr std::string_view kShareCreated = "share_created";
constexpr std::string_view kShareUpdated = "share_updated";
constexpr std::string_view kShareDeleted = "share_deleted";

}  // namespace

// The folder is loaded first, both to report a missing one before the owner test and to have its
// OwnerID for the later check.
Result<model::Share> Service::Create(std::string_view folderID, std::string_view email, std::string_view role,
                                     std::string_view createdBy) {
  auto folder = folders_.GetByID(folderID);
  if (!folder) return Fail(WrapError("folder not found", folder.error()));
  if (!IsOwner(folderID, createdBy)) return Fail(ForbiddenError("only owner can manage shares"));
  auto target = users_.GetByEmail(email);
  if (!target) return Fail(WrapError("user not found", target.error()));
  // The owner sharing with himself hears about ownership, not about himself.
  if (target->ID == folder->OwnerID) return Fail(InvalidError("cannot share folder with its owner"));
  // Reached by an owner who is not the folder's OwnerID. If A created the folder and B holds an
  // "owner" share, B naming A fails on the line above and B naming himself fails here.
  if (target->ID == createdBy) return Fail(InvalidError("cannot share folder with yourself"));
  auto share = shares_.Create(folderID, target->ID, role, createdBy);
  if (!share) return share;
  Notify(folderID, kShareCreated, target->ID, createdBy);
  return share;
}

Result<model::Share> Service::CreateGroupShare(std::string_view folderID, std::string_view groupID,
                                               std::string_view role, std::string_view createdBy) {
  // The folder is needed only for its existence; nothing else is read from it.
  if (auto folder = folders_.GetByID(folderID); !folder) return Fail(WrapError("folder not found", folder.error()));
  if (!IsOwner(folderID, createdBy)) return Fail(ForbiddenError("only owner can manage shares"));
  return shares_.CreateGroupShare(folderID, groupID, role, createdBy);
}

Result<model::Share> Service::Update(std::string_view id, std::string_view role, std::string_view requesterID) {
  // The share's ID does not say which folder it is on, so the row must be read before ownership
  // can be tested.
  auto existing = shares_.GetByID(id);
  if (!existing) return Fail(std::move(existing.error()));
  if (!IsOwner(existing->FolderID, requesterID)) return Fail(ForbiddenError("only owner can modify shares"));
  auto updated = shares_.Update(id, role);
  if (!updated) return updated;
  // A group share has no UserID, so it changes silently.
  if (updated->UserID) Notify(updated->FolderID, kShareUpdated, *updated->UserID, requesterID);
  return updated;
}

Status Service::Delete(std::string_view id, std::string_view requesterID) {
  // Read before the removal for the owner test, and kept because the notice below needs the folder
  // and user once the row is gone.
  auto existing = shares_.GetByID(id);
  if (!existing) return Fail(std::move(existing.error()));
  if (!IsOwner(existing->FolderID, requesterID)) return Fail(ForbiddenError("only owner can remove shares"));
  if (auto removed = shares_.Delete(id); !removed) return removed;
  if (existing->UserID) Notify(existing->FolderID, kShareDeleted, *existing->UserID, requesterID);
  return {};
}

// A lookup that yields no role counts as no access.
bool Service::HasAnyRole(std::string_view folderID, std::string_view userID) {
  return shares_.GetUserRole(folderID, userID).has_value();
}

Result<std::vector<model::Share>> Service::ListByFolder(std::string_view folderID) {
  return shares_.ListByFolder(folderID);
}

// Compares levels, so "editor" (2) fails against "owner" (3). A lookup without a result also gives
// false, which refuses the change.
bool Service::IsOwner(std::string_view folderID, std::string_view userID) {
  auto role = shares_.GetUserRole(folderID, userID);
  return role && model::RoleLevel(*role) == model::RoleLevel(model::RoleOwner);
}

void Service::Notify(std::string_view folderID, std::string_view action, std::string_view targetUserID,
                     std::string_view changedByUserID) {
  // A null notifier means notices are switched off, so callers need no test of their own.
  if (notifier_) notifier_->NotifyShareChange(folderID, action, targetUserID, changedByUserID);
}

}  // namespace fernlow::share
