// AccountSetup against a real database: the roles and the system group it
// leaves, and the log lines that tell operators what happened.
#include "auth/account_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/store_fixture.h"

namespace fernlow::auth {
namespace {

class AccountSetupTest : public store::testing::StoreTest {
 protected:
  std::string Role(const std::string& email) {
    auto user = store::UserRepo(Db()).GetByEmail(email);
    return user ? std::string(user->Role) : "<" + user.error().message + ">";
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
  // What `step` writes to the server log, without the time prefixes.
  static std::vector<std::string> LogOf(const std::function<void()>& step) {
    ::testing::internal::CaptureStderr();
    step();
    std::vector<std::string> lines;
    const std::string out = ::testing::internal::GetCapturedStderr();
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      lines.push_back(line.size() > 20 ? line.substr(20) : line);  // "2025/01/31 09:15:02 "
      at = end + 1;
    }
    return lines;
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
    ExpectLog(LogOf([&] {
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
  (void)LogOf([&] { setup.EnsureSystemGroup(); });
  ASSERT_EQ(SystemGroup(), (std::vector<std::string>{"admin@example.com admin", "bob@example.com member"}));

  ExecOk("UPDATE users SET disabled = 1 WHERE id = ?", bob);
  InsertUser("dave@example.com");
  EXPECT_EQ(LogOf([&] { setup.EnsureSystemGroup(); }).back(), "System group synced: 2 active users");
  EXPECT_EQ(SystemGroup(), (std::vector<std::string>{"admin@example.com admin", "dave@example.com member"}));
}

// First sign-in: the normalised addresses are compared; the administrator
// creates the system group when there is none, anyone else joins an
// existing one or waits for the next start-up.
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
    auto user = store::UserRepo(Db()).Create(s.email, s.email.substr(0, s.email.find('@')));
    ASSERT_TRUE(user) << user.error().message;
    ExpectLog(LogOf([&] {
                setup.PromoteNewAccount(*user, s.email);
                setup.JoinSystemGroup(*user, s.email);
              }),
              s.wantLog);
    EXPECT_EQ(std::string(user->Role), s.wantRole) << "the record in hand";
    EXPECT_EQ(Role(s.email), s.wantRole) << "the stored account";
    EXPECT_EQ(SystemGroup(), s.wantMembers);
  }
}

}  // namespace
}  // namespace fernlow::auth
