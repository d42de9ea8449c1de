// The administration service: the rules behind the administrators' console.
// Counts for the dashboard, the accounts with their role and disabled flag,
// a paged audit log, and overviews of every space and group with their
// sizes. Callers have already been checked for the administrator role.
//
// Each account change is one write transaction holding the account row,
// its follow-up steps (system group membership) and its audit entry, which
// names the acting administrator, the target account and the client
// address. Only the account row itself can fail a change; the follow-ups
// are best-effort, the audit entry through store::RecordAudit. A disabled
// account loses its place in the system group at once and, after the
// commit, its open live connections; an enabled one gets the place back.
//
// Errors are values with a kind; the dashboard marks which of its two
// essential reads failed with a DashboardStage, since each has a reply of
// its own. Apart from a lost audit entry (RecordAudit logs it), nothing
// here logs: the handler's reply does, once per failure.
//
// Thread-safety: holds only the shared database, repositories over it and
// the thread-safe closer; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/session_closer.h"
#include "base/result.h"
#include "model/audit.h"
#include "model/folder.h"
#include "model/group.h"
#include "model/user.h"
#include "store/audit_repo.h"
#include "store/database.h"
#include "store/file_repo.h"
#include "store/folder_repo.h"
#include "store/group_repo.h"
#include "store/user_repo.h"

namespace fernlow::admin {

struct DashboardStats {
  int64_t ActiveUsers = 0;
  int64_t AdminUsers = 0;  // role "admin", disabled ones included
  int64_t DisabledUsers = 0;
  int64_t StorageUsedBytes = 0;  // sum of current file sizes, shared contents counted per file
  int64_t TotalFiles = 0;
  int64_t TotalSpaces = 0;
  int64_t TotalUsers = 0;
};

// Which of the dashboard's two essential reads failed (the stage of its
// error); each has a reply of its own. The other counts fall back to zero
// instead of failing.
enum class DashboardStage { UserCount = 1, UserList };

// A space with the files lying directly in its top folder.
struct SpaceInfo {
  model::Folder Space;
  int64_t FileCount = 0;
  int64_t StorageUsedBytes = 0;
};

struct GroupInfo {
  model::Group Group;
  int64_t MemberCount = 0;
};

// The effective page of an audit query.
struct AuditPageBounds {
  int64_t Limit = 50;
  int64_t Offset = 0;
};

inline constexpr int64_t kDefaultAuditLimit = 50;
inline constexpr int64_t kMaxAuditLimit = 200;

// The page asked for by the query texts: a limit that is not an integer or
// lies outside 1..200 is 50, an offset that is not an integer or is
// negative is 0; absent texts give the same defaults.
AuditPageBounds ParseAuditPageBounds(std::string_view limit, std::string_view offset);

// An account change made by an administrator: who acts, on which account,
// and from which client address (for the audit entry).
struct AccountChange {
  std::string ActorID;
  std::string TargetID;
  std::string IP;
};

class Service {
 public:
  // `db` must outlive the service; `closer` may be null (no live
  // connections to end), otherwise it must outlive the service too.
  Service(store::Database& db, SessionCloser* closer);

  // Errors: the count's or the list's failure, at its DashboardStage.
  Result<DashboardStats> Dashboard();

  // Every account, oldest first.
  Result<std::vector<model::User>> ListUsers();

  // Sets the target's role and audits it, in one transaction. Fails with
  // the update's own failure. An unknown target changes nothing and is no
  // error. Returns the target as read afterwards, nullopt when it cannot be
  // read.
  Result<std::optional<model::User>> UpdateUserRole(const AccountChange& change, model::UserRole role);

  // Sets the disabled flag and takes the target out of the system group,
  // then closes his live connections. Invalid when the target is the actor
  // (nothing changes); otherwise only the flag's update (or the commit) can
  // fail. The target need not exist.
  Status DisableUser(const AccountChange& change);

  // Clears the disabled flag and makes the target a "member" of the system
  // group unless he already belongs to it. Only the flag's update can fail.
  Status EnableUser(const AccountChange& change);

  // Entries matching both filters (empty = any), newest first, within the
  // page; Total counts every matching entry.
  Result<model::AuditLogPage> AuditLogs(std::string_view userID, std::string_view action, AuditPageBounds page);

  // Every space by name, each with the count and total size of the files
  // directly in it (not in its subfolders); a failed count is zeros.
  Result<std::vector<SpaceInfo>> ListSpaces();

  // Every group by name, the system group included, with its number of
  // members; a failed count is zero.
  Result<std::vector<GroupInfo>> ListGroups();

 private:
  store::Database& db_;
  SessionCloser* const closer_;
  store::UserRepo users_;
  store::AuditRepo audit_;
  store::FolderRepo folders_;
  store::FileRepo files_;
  store::GroupRepo groups_;
};

}  // namespace fernlow::admin
