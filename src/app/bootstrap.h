// Start-up bootstrap of accounts: the configured administrator keeps the
// administrator role, and the system group exists and holds exactly the
// active users. Every step only logs its failures; none stops start-up.
#pragma once

#include <string>

#include "store/group_repo.h"
#include "store/user_repo.h"

namespace fernlow::app {

// Promotes the user with exactly this address (as configured, no folding).
void ensureAdmin(store::UserRepo& users, const std::string& email);

// Creates the system group owned by the administrator when missing, and
// makes its membership equal to the active users.
void ensureSystemGroup(store::UserRepo& users, store::GroupRepo& groups, const std::string& adminEmail);

}  // namespace fernlow::app
