#include "share/service.h"

#include <string>

#include "store/sqlite.h"

namespace fernlow::share {

namespace {

constexpr std::string_view kShareCreated = "share_created";
constexpr std::string_view kShareUpdated = "share_updated";
constexpr std::string_view kShareDeleted = "share_deleted";

// The caller's fault `missing` (NotFound) when a read found no row; else
// the read's own failure, the server's, named for the log.
Error NotFoundOr(std::string_view missing, std::string_view read, const Error& cause) {
  if (cause.IsNotFound()) return NotFoundError(std::string(missing));
  return WrapError(read, cause);
}

Error InvalidRole() { return InvalidError("invalid role"); }

// The user's role on the folder; nullopt when he holds none (the
// resolution's not-found or forbidden answer, also for a folder that is not
// there). Any other failure is the database's, at RoleCheck.
Result<std::optional<model::Role>> RoleOn(store::RoleResolution& roles, std::string_view folderID,
                                          std::string_view userID) {
  auto role = roles.GetUserRole(folderID, userID);
  if (role) return std::optional<model::Role>(*role);
  if (role.error().IsNotFound() || role.error().IsForbidden()) return std::optional<model::Role>();
  return Fail(AtStage(ShareStage::RoleCheck, role.error()));
}

// Forbidden with `refusal` unless the user resolves to the owner role.
Status RequireOwner(store::Querier& q, std::string_view folderID, std::string_view userID, std::string_view refusal) {
  store::RoleResolution roles(q);
  auto role = RoleOn(roles, folderID, userID);
  if (!role) return Fail(role.error());
  if (*role != model::Role::Owner) return Fail(ForbiddenError(std::string(refusal)));
  return {};
}

// The share, for a requester who owns its folder. Errors: the share's read
// failure; Forbidden with `refusal`; a failed role read at RoleCheck.
Result<model::Share> OwnedShare(store::Querier& q, std::string_view id, std::string_view requesterID,
                                std::string_view refusal) {
  auto existing = store::ShareRepo(q).GetByID(id);
  if (!existing) return existing;
  if (auto st = RequireOwner(q, existing->FolderID, requesterID, refusal); !st) return Fail(st.error());
  return existing;
}

}  // namespace

Result<model::Share> Service::Create(std::string_view folderID, std::string_view email, std::optional<model::Role> role,
                                     std::string_view createdBy) {
  auto share = db_.Write([&](store::Querier& q) -> Result<model::Share> {
    auto folder = store::FolderRepo(q).GetByID(folderID);
    if (!folder) return Fail(NotFoundOr("folder not found", "read folder", folder.error()));
    if (auto st = RequireOwner(q, folderID, createdBy, "only owner can manage shares"); !st) return Fail(st.error());
    auto target = store::UserRepo(q).GetByEmail(email);
    if (!target) return Fail(NotFoundOr("user not found", "read user", target.error()));
    // The owner sharing with himself hears about ownership, not about himself.
    if (target->ID == folder->OwnerID) return Fail(InvalidError("cannot share folder with its owner"));
    if (target->ID == createdBy) return Fail(InvalidError("cannot share folder with yourself"));
    if (!role) return Fail(InvalidRole());
    auto created = store::ShareRepo(q).Create(folderID, target->ID, *role, createdBy);
    // One share per user and folder: the unique index holds the rule.
    if (!created && store::IsUniqueViolation(created.error())) {
      return Fail(ConflictError("folder already shared with this user"));
    }
    return created;
  });
  if (share && share->UserID) Notify(folderID, kShareCreated, *share->UserID, createdBy);
  return share;
}

Result<model::Share> Service::CreateGroupShare(std::string_view folderID, std::string_view groupID,
                                               std::optional<model::Role> role, std::string_view createdBy) {
  return db_.Write([&](store::Querier& q) -> Result<model::Share> {
    if (auto folder = store::FolderRepo(q).GetByID(folderID); !folder) {
      return Fail(NotFoundOr("folder not found", "read folder", folder.error()));
    }
    if (auto st = RequireOwner(q, folderID, createdBy, "only owner can manage shares"); !st) return Fail(st.error());
    if (!role) return Fail(InvalidRole());
    auto created = store::ShareRepo(q).CreateGroupShare(folderID, groupID, *role, createdBy);
    // The folder and the creator are there (read above, in this
    // transaction): a reference that is not can only be the group.
    if (!created && store::IsForeignKeyViolation(created.error())) return Fail(NotFoundError("group not found"));
    return created;
  });
}

Result<model::Share> Service::Update(std::string_view id, std::optional<model::Role> role,
                                     std::string_view requesterID) {
  auto updated = db_.Write([&](store::Querier& q) -> Result<model::Share> {
    if (auto owned = OwnedShare(q, id, requesterID, "only owner can modify shares"); !owned) return owned;
    if (!role) return Fail(InvalidRole());
    return store::ShareRepo(q).Update(id, *role);
  });
  if (updated && updated->UserID) Notify(updated->FolderID, kShareUpdated, *updated->UserID, requesterID);
  return updated;
}

Status Service::Delete(std::string_view id, std::string_view requesterID) {
  auto removed = db_.Write([&](store::Querier& q) -> Result<model::Share> {
    auto owned = OwnedShare(q, id, requesterID, "only owner can remove shares");
    if (!owned) return owned;
    if (auto st = store::ShareRepo(q).Delete(id); !st) return Fail(st.error());
    return owned;
  });
  if (!removed) return Fail(removed.error());
  if (removed->UserID) Notify(removed->FolderID, kShareDeleted, *removed->UserID, requesterID);
  return {};
}

Result<std::vector<model::Share>> Service::ListByFolder(std::string_view folderID, std::string_view userID) {
  auto role = RoleOn(roles_, folderID, userID);
  if (!role) return Fail(role.error());
  if (!*role) return Fail(ForbiddenError("no role on the folder"));
  return shares_.ListByFolder(folderID);
}

Result<std::vector<model::IncomingShare>> Service::ListIncoming(std::string_view userID) {
  return shares_.ListIncoming(userID);
}

void Service::Notify(std::string_view folderID, std::string_view action, std::string_view targetUserID,
                     std::string_view changedByUserID) {
  // A null notifier means notices are switched off, so callers need no test of their own.
  if (notifier_) notifier_->NotifyShareChange(folderID, action, targetUserID, changedByUserID);
}

}  // namespace fernlow::share
