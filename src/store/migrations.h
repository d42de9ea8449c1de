// The numbered schema migrations of the server's database, oldest first.
// Applied by RunMigrations (database.h); the table that records them,
// schema_migrations, is created by the runner, not by a migration.
//
// Thread-safety: the list is immutable.
#pragma once

#include <span>
#include <string_view>

namespace fernlow::store {

struct Migration {
  int version;
  // One or more statements, run in order.
  std::string_view sql;
};

// Versions 1 to 10, in that order.
std::span<const Migration> Migrations();

}  // namespace fernlow::store
