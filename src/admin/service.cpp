/*
 * Serves the administrators' console from five repositories over one database. An account change
 * checks its input, writes the user row, runs the follow-up steps and records itself through
 * Audit; if the row write fails, the method returns at once and nothing after it happens. The
 * overview methods read a main list first, which can fail the call, and then fill in secondary
 * counts, which cannot.
 */
#include "admin/service.h"

#include "base/parse_int.h"
#include "model/audit.h"
#include "model/enums.h"

namespace fernlow::admin {

AuditPageBounds ParseAuditPageBounds(std::string_view limit, std::string_view offset) {
  AuditPageBounds page;
  // An out-of-range limit falls back to the default instead of being clamped: "200" gives 200, but
  // "201" and "0" both give 50.
  if (auto n = ParseInt(limit); n && *n >= 1 && *n <= kMaxAuditLimit) page.Limit = *n;
  if (auto n = ParseInt(offset); n && *n >= 0) page.Offset = *n;
  return page;
}

Service::Service(store::Database& db, SessionCloser* closer)
    : closer_(closer), users_(db), audit_(db), folders_(db), files_(db), groups_(db) {}

std::expected<DashboardStats, DashboardError> Service::Dashboard() {
  DashboardStats stats;
  auto total = users_.Count();
  if (!total) return std::unexpected(DashboardError{DashboardFailure::UserCount, total.error()});
  stats.TotalUsers = *total;
  auto users = users_.List();
  if (!users) return std::unexpected(DashboardError{DashboardFailure::UserList, users.error()});
  for (const auto& u : *users) {
    if (u.Disabled) ++stats.DisabledUsers;
    else ++stats.ActiveUsers;
    // Counted apart from the branch above, so a disabled administrator adds to both figures. One
    // active member, one active administrator and one disabled administrator give ActiveUsers 2,
    // DisabledUsers 1 and AdminUsers 2.
    if (u.Role == model::UserRoleAdmin) ++stats.AdminUsers;
  }
  // From here on a failed read shows as zero, so a zero on the dashboard can mean either "none" or
  // "could not be read".
  stats.TotalSpaces = folders_.CountSpaces().value_or(0);
  auto files = files_.CountAndSize().value_or(store::FileCountAndSize{});
  stats.TotalFiles = files.Count;
  stats.StorageUsedBytes = files.Size;
  return stats;
}

Result<std::vector<model::User>> Service::ListUsers() { return users_.List(); }

Result<std::optional<model::User>> Service::UpdateUserRole(const AccountChange& change, std::string_view role) {
  if (!model::IsUserRole(role)) return Fail(InvalidError("invalid role"));
  if (auto updated = users_.UpdateRole(change.TargetID, role); !updated) return Fail(updated.error());
  Audit(change, model::AuditUserRoleChange, "set role to " + std::string(role));
  auto user = users_.GetByID(change.TargetID);
  // The role is already stored and audited at this point, so a failed read-back is reported as
  // success with an empty optional, not as an error.
  if (!user) return std::optional<model::User>();
  return std::optional<model::User>(std::move(*user));
}

// The flag is written first because its failure is the one returned to the caller: in that case
// the group membership and the live connections stay as they were and no audit entry is made.
Status Service::DisableUser(const AccountChange& change) {
  if (change.TargetID == change.ActorID) return Fail(InvalidError("cannot disable yourself"));
  if (auto disabled = users_.SetDisabled(change.TargetID, true); !disabled) return disabled;
  if (auto system = groups_.GetSystemGroup()) (void)groups_.RemoveMember(system->ID, change.TargetID);
  // After the flag: a connection the user opens from now on is refused by
  // the account check, so none outlives this call for long.
  if (closer_ != nullptr) closer_->CloseUserConnections(change.TargetID);
  Audit(change, model::AuditUserDisable, "disabled user");
  return {};
}

Status Service::EnableUser(const AccountChange& change) {
  if (auto enabled = users_.SetDisabled(change.TargetID, false); !enabled) return enabled;
  if (auto system = groups_.GetSystemGroup()) {
    // A count that cannot be read counts as "not a member"; the insert then
    // fails harmlessly on the primary key if he was one after all.
    if (!groups_.IsMember(system->ID, change.TargetID).value_or(false))
      (void)groups_.AddMember(system->ID, change.TargetID, model::GroupRoleMember);
  }
  Audit(change, model::AuditUserEnable, "enabled user");
  return {};
}

Result<store::AuditLogPage> Service::AuditLogs(std::string_view userID, std::string_view action,
                                               AuditPageBounds page) {
  // The bounds are passed on as given. The 1..200 range is enforced in ParseAuditPageBounds, so
  // callers should build the page there.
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

// The acting administrator goes into UserID and the changed account into Resource, so filtering
// the log by user finds what an administrator did, not what was done to him. The outcome of the
// insert is dropped because the change itself already stands.
void Service::Audit(const AccountChange& change, std::string_view action, std::string detail) {
  model::AuditLog entry{
      .UserID = change.ActorID,
      .Action = std::string(action),
      .Resource = change.TargetID,
      .Detail = std::move(detail),
      .IP = change.IP,
  };
  (void)audit_.Create(entry);
}

}  // namespace fernlow::admin
