#include "store/user_repo.h"

#include "base/uuid.h"

namespace fernlow::store {

namespace {

// Every user read selects: id, email, name, role, disabled, created_at.
model::User readUser(const Row& r) {
  return model::User{
      .ID = r.text(0),
      .Email = r.text(1),
      .Name = r.text(2),
      .Role = r.text(3),
      .Disabled = r.boolean(4),
      .CreatedAt = r.time(5),
  };
}

}  // namespace

Result<model::User> UserRepo::Create(std::string_view email, std::string_view name) {
  std::string id = newUuidV4();
  if (auto s = db.exec("INSERT INTO users (id, email, name, role) VALUES (?, ?, ?, ?)", id, email, name,
                       model::UserRoleMember);
      !s) {
    return fail(std::move(s.error()));
  }
  return GetByID(id);
}

Result<model::User> UserRepo::GetByID(std::string_view id) {
  return db.queryOne("SELECT id, email, name, role, disabled, created_at FROM users WHERE id = ?", readUser, id);
}

Result<model::User> UserRepo::GetByEmail(std::string_view email) {
  return db.queryOne("SELECT id, email, name, role, disabled, created_at FROM users WHERE email = ?", readUser,
                     email);
}

Result<std::vector<model::User>> UserRepo::List() {
  return db.queryAll("SELECT id, email, name, role, disabled, created_at FROM users ORDER BY created_at", readUser);
}

Status UserRepo::SetDisabled(std::string_view id, bool disabled) {
  return db.exec("UPDATE users SET disabled = ? WHERE id = ?", disabled, id);
}

Status UserRepo::UpdateRole(std::string_view id, std::string_view role) {
  return db.exec("UPDATE users SET role = ? WHERE id = ?", role, id);
}

Result<int64_t> UserRepo::Count() { return db.queryInt64("SELECT COUNT(*) FROM users"); }

Result<std::vector<std::string>> UserRepo::ListActiveIDs() {
  return db.queryAll("SELECT id FROM users WHERE disabled = 0", [](const Row& r) { return r.text(0); });
}

}  // namespace fernlow::store
