// UserRepo: the accounts in `users`. Each operation is one statement on the
// Querier it was made with (the shared Database, or a caller's Transaction);
// none of the row-changing ones reports whether a row matched.
//
// Thread-safety: holds nothing but the Querier reference, so it is as safe to
// share as that Querier (the Database is safe from any thread).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/user.h"
#include "store/sqlite.h"

namespace fernlow::store {

class UserRepo {
 public:
  explicit UserRepo(Querier& db) : db_(db) {}

  // A new account with the role member; read back so that `disabled` and
  // `created_at` come from the column defaults. A taken address fails on
  // UNIQUE(users.email) and writes nothing.
  Result<model::User> Create(std::string_view email, std::string_view name);
  // Not found when absent.
  Result<model::User> GetByID(std::string_view id);
  // Exact, case-sensitive match; callers normalise the address first.
  Result<model::User> GetByEmail(std::string_view email);
  // Oldest first; equal creation times in no defined order.
  Result<std::vector<model::User>> List();
  Status SetDisabled(std::string_view id, bool disabled);
  Status UpdateRole(std::string_view id, model::UserRole role);
  // All users, disabled ones included.
  Result<int64_t> Count();
  // IDs of the users that are not disabled, in no particular order.
  Result<std::vector<std::string>> ListActiveIDs();
  // Those of the given IDs that belong to accounts which exist and are not
  // disabled, in no particular order; one query however many are asked.
  Result<std::vector<std::string>> FilterActiveIDs(std::span<const std::string> ids);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
