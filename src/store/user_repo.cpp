/*
 * Runs fixed SQL texts against `users` through db_ and turns the rows into model::User values or
 * bare IDs. GetByID, GetByEmail and List share ReadUser, which reads columns by position, so their
 * SELECT lists must keep its order. Create ends in GetByID and so depends on that order too.
 */
#include "store/user_repo.h"

#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

namespace {

// Every user read selects: id, email, name, role, disabled, created_at.
Result<model::User> ReadUser(const Row& r) {
  auto role = ReadEnum<model::UserRole>(r, 3);
  // QueryAll stops at the first reader error, so one row whose role is refused here makes List
  // fail as a whole.
  if (!role) return Fail(std::move(role.error()));
  return model::User{
      .ID = r.Text(0),
      .Email = r.Text(1),
      .Name = r.Text(2),
      .Role = *role,
      .Disabled = r.Boolean(4),
      .CreatedAt = r.Time(5),
  };
}

}  // namespace

Result<model::User> UserRepo::Create(std::string_view email, std::string_view name) {
  std::string id = NewUuidV4();
  if (auto s = db_.Exec("INSERT INTO users (id, email, name, role) VALUES (?, ?, ?, ?)", id, email, name,
                        model::ToText(model::UserRole::Member));
      !s) {
    return Fail(std::move(s.error()));
  }
  // The ID was generated here rather than by the database, so the new row can be found without
  // RETURNING.
  return GetByID(id);
}

Result<model::User> UserRepo::GetByID(std::string_view id) {
  return db_.QueryOne("SELECT id, email, name, role, disabled, created_at FROM users WHERE id = ?", ReadUser, id);
}

Result<model::User> UserRepo::GetByEmail(std::string_view email) {
  return db_.QueryOne("SELECT id, email, name, role, disabled, created_at FROM users WHERE email = ?", ReadUser, email);
}

Result<std::vector<model::User>> UserRepo::List() {
  return db_.QueryAll("SELECT id, email, name, role, disabled, created_at FROM users ORDER BY created_at", ReadUser);
}

Status UserRepo::SetDisabled(std::string_view id, bool disabled) {
  // The bool is bound as 1 or 0, which is what the `disabled = 0` filters below compare with.
  return db_.Exec("UPDATE users SET disabled = ? WHERE id = ?", disabled, id);
}

Status UserRepo::UpdateRole(std::string_view id, model::UserRole role) {
  return db_.Exec("UPDATE users SET role = ? WHERE id = ?", model::ToText(role), id);
}

Result<int64_t> UserRepo::Count() { return db_.QueryInt64("SELECT COUNT(*) FROM users"); }

Result<std::vector<std::string>> UserRepo::ListActiveIDs() {
  return db_.QueryAll("SELECT id FROM users WHERE disabled = 0", [](const Row& r) { return r.Text(0); });
}

Result<std::vector<std::string>> UserRepo::FilterActiveIDs(std::span<const std::string> ids) {
  // The IDs travel as one JSON parameter, so the SQL text, and with it the cached statement, stays
  // the same for any list length. IN tests each user row once: asking for a, b, a yields a at most
  // once.
  return db_.QueryAll(
      "SELECT id FROM users WHERE disabled = 0 AND id IN (SELECT value FROM json_each(?))",
      [](const Row& r) { return r.Text(0); }, JsonTextList(ids));
}

}  // namespace fernlow::store
