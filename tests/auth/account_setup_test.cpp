// AccountSetup against a real database: the roles and the system group it
// leaves, and the log lines that tell operators what happened.
#include "auth/account_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store_fixture.h"
#include "support/log_lines.h"

namespace fernlow::auth {
namespace {

using fernlow::testing::LogLinesOf;

class AccountSetupTest : public store::testing::StoreTest {
 protected:
  std::string Role(const std::string& email) {
    auto user = store::UserRepo(Db()).GetByEmail(email);
    return user ? std::string(model::ToText(user->Role)) : "<" + user.error().message + ">";
  }
  // Members of the system group as "<email> <role>", sorted; "<none>"
  // without a system group.
  std::vector<std::string> SystemGroup() {
    auto group = store::GroupRepo(Db()).GetSystemGroup();
    if (!group) return {"<none>"};
    auto rows = Db().QueryAll(
        "SELECT u.email || ' ' || m.role FROM group_members m JOIN users u ON u.id = m.user_id "
        "WHERE m.group_id = ? ORDER BY u.email",
        [](const store::Row& r) { return r.Text(0); }, group->ID);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<std::string>{});
  }
  // Each line as wanted; a wanted line ending in "*" is a prefix.
  static void ExpectLog(const std::vector<std::string>& log, const std::vector<std::string>& want) {
    ASSERT_EQ(log.size(), want.size()) << ::testing::PrintToString(log);
    for (size_t i = 0; i < log.size(); ++i) {
      if (want[i].ends_with("*")) EXPECT_TRUE(log[i].starts_with(want[i].substr(0, want[i].size() - 1))) << log[i];
      else EXPECT_EQ(log[i], want[i]);
    }
  }
};

// Start-up: the configured address exactly as written, one promotion, and a
// system group owned by the administrator holding exactly the active users.
TEST_F(AccountSetupTest, StartUp) {
  struct Case {
    std::string name;
    std::string adminEmail;
    std::string adminRole;  // role of admin@example.com before; "" when absent
    std::vector<std::string> wantLog;
    std::string wantAdminRole;
    std::vector<std::string> wantMembers;
  };
  const std::vector<Case> cases = {
      {"no administrator configured",
       "",
       "member",
       {"System group: no admin user found, will create on first registration"},
       "member",
       {"<none>"}},
      {"administrator without an account",
       "admin@example.com",
       "",
       {"Admin user admin@example.com not found yet, will be promoted on first login",
        "System group: no admin user found, will create on first registration"},
       "<sql: no rows in result set>",
       {"<none>"}},
      {"address configured with capitals matches no stored address",
       "Admin@Example.com",
       "member",
       {"Admin user Admin@Example.com not found yet, will be promoted on first login",
        "System group: no admin user found, will create on first registration"},
       "member",
       {"<none>"}},
      {"a member is promoted and owns the new system group",
       "admin@example.com",
       "member",
       {"Promoted admin@example.com to admin", "System group ready: 全员 (*", "System group synced: 2 active users"},
       "admin",
       {"admin@example.com admin", "bob@example.com member"}},
      {"an administrator is left alone",
       "admin@example.com",
       "admin",
       {"System group ready: 全员 (*", "System group synced: 2 active users"},
       "admin",
       {"admin@example.com admin", "bob@example.com member"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOk("DELETE FROM groups_");
    ExecOk("DELETE FROM users");
    if (!c.adminRole.empty()) InsertUser("admin@example.com", c.adminRole);
    InsertUser("bob@example.com");
    const std::string carol = InsertUser("carol@example.com");
    ExecOk("UPDATE users SET disabled = 1 WHERE id = ?", carol);

    AccountSetup setup{store::UserRepo(Db()), store::GroupRepo(Db()), c.adminEmail};
    ExpectLog(LogLinesOf([&] {
                setup.EnsureAdmin();
                setup.EnsureSystemGroup();
              }),
              c.wantLog);
    EXPECT_EQ(Role("admin@example.com"), c.wantAdminRole);
    EXPECT_EQ(SystemGroup(), c.wantMembers);
  }
}

// A later start-up takes a disabled member out and a new account in, and
// keeps the roles of those who stay.
TEST_F(AccountSetupTest, StartUpSyncsAnExistingSystemGroup) {
  const std::string admin = InsertUser("admin@example.com", "admin");
  const std::string bob = InsertUser("bob@example.com");
  AccountSetup setup{store::UserRepo(Db()), store::GroupRepo(Db()), "admin@example.com"};
  (void)LogLinesOf([&] { setup.EnsureSystemGroup(); });
  ASSERT_EQ(SystemGroup(), (std::vector<std::string>{"admin@example.com admin", "bob@example.com member"}));

  ExecOk("UPDATE users SET disabled = 1 WHERE id = ?", bob);
  InsertUser("dave@example.com");
  EXPECT_EQ(LogLinesOf([&] { setup.EnsureSystemGroup(); }).back(), "System group synced: 2 active users");
  EXPECT_EQ(SystemGroup(), (std::vector<std::string>{"admin@example.com admin", "dave@example.com member"}));
}

// First sign-in, in the sign-in's transaction: the normalised addresses are
// compared; every account gets its personal space; the administrator
// creates the system group when there is none, anyone else joins an
// existing one or waits for the next start-up. A step that fails (the
// administrator's second membership) leaves the others committed.
TEST_F(AccountSetupTest, FirstSignIn) {
  struct Step {
    std::string email;
    std::vector<std::string> wantLog;
    std::string wantRole;
    std::vector<std::string> wantMembers;
  };
  const std::vector<Step> steps = {
      {"bob@example.com", {}, "member", {"<none>"}},
      {"admin@example.com",
       {"Auto-promoted admin@example.com to admin on first login",
        "failed to add admin@example.com to system group: *"},
       "admin",
       {"admin@example.com admin"}},
      {"carol@example.com", {}, "member", {"admin@example.com admin", "carol@example.com member"}},
  };
  AccountSetup setup{store::UserRepo(Db()), store::GroupRepo(Db()), "  Admin@Example.COM "};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.email);
    const std::string name = s.email.substr(0, s.email.find('@'));
    model::User user;
    std::vector<std::string> log = LogLinesOf([&] {
      auto done = Db().Write([&](store::Querier& q) -> Status {
        auto created = store::UserRepo(q).Create(s.email, name);
        if (!created) return Fail(created.error());
        user = std::move(*created);
        setup.SetUpNewAccount(q, user, s.email);
        return {};
      });
      EXPECT_TRUE(done) << done.error().message;
    });
    ExpectLog(log, s.wantLog);
    EXPECT_EQ(model::ToText(user.Role), s.wantRole) << "the record in hand";
    EXPECT_EQ(Role(s.email), s.wantRole) << "the stored account";
    EXPECT_EQ(SystemGroup(), s.wantMembers);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE owner_id = ? AND name = ? AND path = ? "
                    "AND space_type = 'personal' AND restricted = 1 AND parent_id IS NULL",
                    user.ID, name, "/" + name),
              1);
  }
}

}  // namespace
}  // namespace fernlow::auth
