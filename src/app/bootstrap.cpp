/*
 * Brings the administrator's role and the system group in line with the configuration and the user
 * table, logging each outcome. Both functions find the administrator by the configured address and
 * do nothing more when no such account exists.
 */
#include "app/bootstrap.h"

#include "base/log.h"
#include "model/enums.h"

namespace fernlow::app {

void ensureAdmin(store::UserRepo& users, const std::string& email) {
  auto user = users.GetByEmail(email);
  if (!user) {
    logf("Admin user {} not found yet, will be promoted on first login", email);
    return;
  }
  if (user->Role == model::UserRoleAdmin) return;
  if (auto st = users.UpdateRole(user->ID, model::UserRoleAdmin); !st) {
    logf("Failed to promote {} to admin: {}", email, st.error().message);
    return;
  }
  logf("Promoted {} to admin", email);
}

void ensureSystemGroup(store::UserRepo& users, store::GroupRepo& groups, const std::string& adminEmail) {
  std::optional<model::User> owner;
  if (!adminEmail.empty()) {
    // The owner is chosen by address alone; his role is not tested, so this does not depend on
    // ensureAdmin having succeeded.
    if (auto u = users.GetByEmail(adminEmail)) owner = std::move(*u);
  }
  if (!owner) {
    logLine("System group: no admin user found, will create on first registration");
    return;
  }
  auto group = groups.EnsureSystemGroup(owner->ID);
  if (!group) {
    logf("Failed to ensure system group: {}", group.error().message);
    return;
  }
  logf("System group ready: {} ({})", group->Name, group->ID);
  auto active = users.ListActiveIDs();
  if (!active) {
    logf("Failed to list active users: {}", active.error().message);
    return;
  }
  // Reached only with a successfully read list: syncing against a failed read would mean treating
  // nobody as active.
  if (auto st = groups.SyncSystemGroupMembers(group->ID, *active); !st) {
    logf("Failed to sync system group members: {}", st.error().message);
    return;
  }
  logf("System group synced: {} active users", active->size());
}

}  // namespace fernlow::app
