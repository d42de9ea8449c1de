/*
 * Promotes the configured administrator and fills the system group, on two separate paths. At
 * start-up EnsureAdmin and EnsureSystemGroup work through the stored repositories; at a first
 * sign-in SetUpNewAccount builds its own on the caller's Querier. Both paths change the role
 * through Promote. Errors end in the log and are not returned, so a caller cannot tell whether a
 * step succeeded.
 */
#include "auth/account_setup.h"

#include <optional>
#include <utility>

#include "auth/email_address.h"
#include "base/log.h"
#include "model/enums.h"
#include "store/folder_repo.h"

namespace fernlow::auth {

// The normalised form is made from the member, as the parameter has been moved from by then; this
// relies on adminEmail_ being declared first.
AccountSetup::AccountSetup(store::UserRepo users, store::GroupRepo groups, std::string adminEmail)
    : users_(users),
      groups_(groups),
      adminEmail_(std::move(adminEmail)),
      normalizedAdminEmail_(NormalizeEmail(adminEmail_)) {}

Result<bool> AccountSetup::Promote(store::UserRepo& users, model::User& user) {
  if (user.Role == model::UserRole::Admin) return false;
  // The row is written before the object, so a failed update leaves `user` with its old role.
  if (auto st = users.UpdateRole(user.ID, model::UserRole::Admin); !st) return Fail(st.error());
  user.Role = model::UserRole::Admin;
  return true;
}

void AccountSetup::EnsureAdmin() {
  if (adminEmail_.empty()) return;
  auto user = users_.GetByEmail(adminEmail_);
  if (!user) {
    Logf("Admin user {} not found yet, will be promoted on first login", adminEmail_);
    return;
  }
  auto promoted = Promote(users_, *user);
  if (!promoted) {
    Logf("Failed to promote {} to admin: {}", adminEmail_, promoted.error().message);
    return;
  }
  if (*promoted) Logf("Promoted {} to admin", adminEmail_);
}

void AccountSetup::EnsureSystemGroup() {
  std::optional<model::User> owner;
  if (!adminEmail_.empty()) {
    if (auto u = users_.GetByEmail(adminEmail_)) owner = std::move(*u);
  }
  if (!owner) {
    LogLine("System group: no admin user found, will create on first registration");
    return;
  }
  auto group = groups_.EnsureSystemGroup(owner->ID);
  if (!group) {
    Logf("Failed to ensure system group: {}", group.error().message);
    return;
  }
  Logf("System group ready: {} ({})", group->Name, group->ID);
  auto active = users_.ListActiveIDs();
  // Without the list there is nothing to sync against, so the members stay as they are.
  if (!active) {
    Logf("Failed to list active users: {}", active.error().message);
    return;
  }
  if (auto st = groups_.SyncSystemGroupMembers(group->ID, *active); !st) {
    Logf("Failed to sync system group members: {}", st.error().message);
    return;
  }
  Logf("System group synced: {} active users", active->size());
}

void AccountSetup::SetUpNewAccount(store::Querier& q, model::User& user, const std::string& email) {
  store::UserRepo users(q);
  store::GroupRepo groups(q);
  // Promotion comes first because it updates `user.Role`, which JoinSystemGroup reads to decide
  // whether this account may create the group.
  PromoteNewAccount(users, user, email);
  // An account named "ann" gets the space "ann" at path "/ann"; if that fails, joining the group
  // still goes ahead.
  auto space = store::FolderRepo(q).CreateSpace(user.Name, "/" + user.Name, user.ID, model::SpaceType::Personal, true);
  if (!space) Logf("failed to create personal folder for {}: {}", email, space.error().message);
  JoinSystemGroup(groups, user, email);
}

void AccountSetup::PromoteNewAccount(store::UserRepo& users, model::User& user, const std::string& email) {
  // The empty test keeps an unset address from matching an empty `email`.
  if (normalizedAdminEmail_.empty() || normalizedAdminEmail_ != email) return;
  if (auto promoted = Promote(users, user); !promoted) {
    Logf("failed to auto-promote admin {}: {}", email, promoted.error().message);
    return;
  }
  Logf("Auto-promoted {} to admin on first login", email);
}

void AccountSetup::JoinSystemGroup(store::GroupRepo& groups, const model::User& user, const std::string& email) {
  std::optional<model::Group> group;
  // A failed look-up counts as no group, whatever its cause; only an administrator then goes on to
  // EnsureSystemGroup.
  if (auto g = groups.GetSystemGroup()) {
    group = std::move(*g);
  } else if (user.Role == model::UserRole::Admin) {
    if (auto created = groups.EnsureSystemGroup(user.ID)) group = std::move(*created);
    else Logf("failed to create system group: {}", created.error().message);
  }
  if (!group) return;
  if (auto st = groups.AddMember(group->ID, user.ID, model::GroupRole::Member); !st)
    Logf("failed to add {} to system group: {}", email, st.error().message);
}

}  // namespace fernlow::auth
