#include "admin/service.h"

#include "base/parse_int.h"
#include "model/audit.h"
#include "model/enums.h"
#include "store/audit_writer.h"

namespace fernlow::admin {

namespace {

model::AuditLog EntryOf(const AccountChange& change, model::AuditAction action, std::string detail) {
  return model::AuditLog{
      .UserID = change.ActorID,
      .Action = action,
      .Resource = change.TargetID,
      .Detail = std::move(detail),
      .IP = change.IP,
  };
}

}  // namespace

AuditPageBounds ParseAuditPageBounds(std::string_view limit, std::string_view offset) {
  AuditPageBounds page;
  // An out-of-range limit falls back to the default instead of being clamped: "200" gives 200, but
  // "201" and "0" both give 50.
  if (auto n = ParseInt(limit); n && *n >= 1 && *n <= kMaxAuditLimit) page.Limit = *n;
  if (auto n = ParseInt(offset); n && *n >= 0) page.Offset = *n;
  return page;
}

Service::Service(store::Database& db, SessionCloser* closer)
    : db_(db), closer_(closer), users_(db), audit_(db), folders_(db), files_(db), groups_(db) {}

Result<DashboardStats> Service::Dashboard() {
  DashboardStats stats;
  auto total = users_.Count();
  if (!total) return Fail(AtStage(DashboardStage::UserCount, total.error()));
  stats.TotalUsers = *total;
  auto users = users_.List();
  if (!users) return Fail(AtStage(DashboardStage::UserList, users.error()));
  for (const auto& u : *users) {
    if (u.Disabled) ++stats.DisabledUsers;
    else ++stats.ActiveUsers;
    if (u.Role == model::UserRole::Admin) ++stats.AdminUsers;
  }
  stats.TotalSpaces = folders_.CountSpaces().value_or(0);
  auto files = files_.CountAndSize().value_or(store::FileCountAndSize{});
  stats.TotalFiles = files.Count;
  stats.StorageUsedBytes = files.Size;
  return stats;
}

Result<std::vector<model::User>> Service::ListUsers() { return users_.List(); }

Result<std::optional<model::User>> Service::UpdateUserRole(const AccountChange& change, model::UserRole role) {
  return db_.Write([&](store::Querier& q) -> Result<std::optional<model::User>> {
    store::UserRepo users(q);
    if (auto updated = users.UpdateRole(change.TargetID, role); !updated) return Fail(updated.error());
    store::RecordAudit(
        q, EntryOf(change, model::AuditAction::UserRoleChange, "set role to " + std::string(model::ToText(role))));
    auto user = users.GetByID(change.TargetID);
    if (!user) return std::optional<model::User>();
    return std::optional<model::User>(std::move(*user));
  });
}

Status Service::DisableUser(const AccountChange& change) {
  if (change.TargetID == change.ActorID) return Fail(InvalidError("cannot disable yourself"));
  auto disabled = db_.Write([&](store::Querier& q) -> Status {
    if (auto st = store::UserRepo(q).SetDisabled(change.TargetID, true); !st) return st;
    store::GroupRepo groups(q);
    if (auto system = groups.GetSystemGroup()) (void)groups.RemoveMember(system->ID, change.TargetID);
    store::RecordAudit(q, EntryOf(change, model::AuditAction::UserDisable, "disabled user"));
    return {};
  });
  if (!disabled) return disabled;
  // After the commit: a connection the user opens from now on is refused by
  // the account check, so none outlives this call for long.
  if (closer_ != nullptr) closer_->CloseUserConnections(change.TargetID);
  return {};
}

Status Service::EnableUser(const AccountChange& change) {
  return db_.Write([&](store::Querier& q) -> Status {
    if (auto st = store::UserRepo(q).SetDisabled(change.TargetID, false); !st) return st;
    store::GroupRepo groups(q);
    if (auto system = groups.GetSystemGroup()) {
      // A count that cannot be read counts as "not a member"; the insert
      // then fails harmlessly on the primary key if he was one after all
      // (a failed statement leaves the transaction as it was).
      if (!groups.IsMember(system->ID, change.TargetID).value_or(false))
        (void)groups.AddMember(system->ID, change.TargetID, model::GroupRole::Member);
    }
    store::RecordAudit(q, EntryOf(change, model::AuditAction::UserEnable, "enabled user"));
    return {};
  });
}

Result<model::AuditLogPage> Service::AuditLogs(std::string_view userID, std::string_view action, AuditPageBounds page) {
  return audit_.List(userID, action, page.Limit, page.Offset);
}

Result<std::vector<SpaceInfo>> Service::ListSpaces() {
  auto spaces = folders_.ListAllSpaces();
  if (!spaces) return Fail(spaces.error());
  std::vector<SpaceInfo> out;
  out.reserve(spaces->size());
  for (auto& space : *spaces) {
    // Has to run before the push_back below, which moves the space and its ID away. It is one
    // query per space.
    auto files = files_.CountAndSizeByFolder(space.ID).value_or(store::FileCountAndSize{});
    out.push_back(SpaceInfo{std::move(space), files.Count, files.Size});
  }
  return out;
}

Result<std::vector<GroupInfo>> Service::ListGroups() {
  auto groups = groups_.List();
  if (!groups) return Fail(groups.error());
  std::vector<GroupInfo> out;
  out.reserve(groups->size());
  for (auto& group : *groups) {
    // Read before the group is moved into the result, since the ID is needed here.
    int64_t members = groups_.CountMembers(group.ID).value_or(0);
    out.push_back(GroupInfo{std::move(group), members});
  }
  return out;
}

}  // namespace fernlow::admin
