// The administration endpoints' replies through the real service on a real
// database: exact bodies and content types, the account changes with their
// audit entries, system group membership and closed connections, the audit
// page bounds, and the replies when the database cannot be read.
#include "admin/handler.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "model/json_list.h"
#include "store/folder_repo.h"
#include "store/group_repo.h"
#include "store/user_repo.h"

namespace fernlow::admin {
namespace {

// Calls the administration endpoints through Run, with the caller, target id, query and body
// packed in a Call, and compares status, body and headers with exact values. Tests put their rows
// straight into the database first, then act through an endpoint, and read the outcome back from
// the repositories, the audit table and closer_, which collects the ids whose connections were
// ended. The fixture's one administrator and one member are the starting point, so expected counts
// include them. Later tests take tables or the whole database away to pin the failure replies, and
// the last one checks the page bounds parser alone.
class AdminHandlerTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    admin_ = InsertUser("root@example.com", "admin");
    member_ = InsertUser("mia@example.com");
  }

  model::User User(const std::string& id) {
    // Reads the account afresh on each call, so it shows what is stored now. A failed read marks
    // the test failed but hands back a default User, so the checks after it still run.
    auto u = store::UserRepo(Db()).GetByID(id);
    EXPECT_TRUE(u) << u.error().message;
    return u.value_or(model::User{});
  }

  // The audit rows as "user|action|resource|detail|ip", oldest first.
  std::vector<std::string> AuditRows() {
    // Sorting by rowid gives insertion order even when several entries carry the same timestamp.
    // The columns are joined in SQL, where one NULL would turn the whole row into NULL.
    auto rows = Db().QueryAll(
        "SELECT user_id || '|' || action || '|' || resource || '|' || detail || '|' || ip "
        "FROM audit_logs ORDER BY rowid",
        [](const store::Row& r) { return r.Text(0); });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<std::string>{});
  }

  int64_t SystemMembership(const std::string& group, const std::string& user) {
    // Yields 1 for a member and 0 otherwise. The query does not check that the group is the system
    // group; the caller passes that id.
    return Count("SELECT COUNT(*) FROM group_members WHERE group_id = ? AND user_id = ?", group, user);
  }

  static void ExpectOk(const http::Response& r) {
    EXPECT_EQ(r.status, 200);
    // This fixed body has no newline at its end, unlike the dashboard's.
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }

  std::string admin_, member_;
};

TEST_F(AdminHandlerTest, DashboardCountsAccountsSpacesAndFiles) {
  std::string disabledAdmin = InsertUser("old@example.com", "admin");
  std::string disabledMember = InsertUser("gone@example.com");
  // One administrator and one member are disabled, so the counts overlap: admin_users stays 2
  // because it includes the disabled administrator, while active_users is 4 - 2 = 2.
  ExecOk("UPDATE users SET disabled = 1 WHERE id IN (?, ?)", disabledAdmin, disabledMember);
  std::string space = InsertPersonalSpace(admin_, "root");
  InsertSpace(member_, "Sales", "department");
  // A folder below a space is not a space itself: total_spaces stays 2, though the files in this
  // folder do count.
  std::string plain = InsertFolder(admin_, "/root/docs", space);
  // One content in two files counts twice.
  InsertFile(space, admin_, "/a.bin", kSampleHash, 1000);
  InsertFile(plain, admin_, "/b.bin", kSampleHash, 1000);
  InsertFile(plain, admin_, "/c.bin", std::string(64, 'c'), 24);

  auto r = Run(&Handler::Dashboard, {.user = admin_});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // Storage adds up file sizes, not distinct contents: 1000 + 1000 + 24 = 2024, although two of
  // the three files share a hash.
  EXPECT_EQ(r.body, R"({"active_users":2,"admin_users":2,"disabled_users":2,"storage_used_bytes":2024,"total_files":3,)"
                    R"("total_spaces":2,"total_users":4})"
                    "\n");
}

TEST_F(AdminHandlerTest, DashboardOfAServerWithOneAdministrator) {
  // With the member gone, each count is at its smallest for a server that still has its
  // administrator. There are no files either, and an SQL sum over no rows is NULL, which must
  // still come out as 0 in the reply.
  ExecOk("DELETE FROM users WHERE id = ?", member_);
  InsertPersonalSpace(admin_, "root");
  auto r = Run(&Handler::Dashboard, {.user = admin_});
  EXPECT_EQ(r.body, R"({"active_users":1,"admin_users":1,"disabled_users":0,"storage_used_bytes":0,"total_files":0,)"
                    R"("total_spaces":1,"total_users":1})"
                    "\n");
}

TEST_F(AdminHandlerTest, ListUsersOldestFirstAndLiteralEmptyList) {
  // The dates run against the order of insertion: SetUp creates the administrator first, but he is
  // dated a day after the member. A list in insertion order would therefore fail.
  ExecOk("UPDATE users SET created_at = '2024-01-02 00:00:00' WHERE id = ?", admin_);
  ExecOk("UPDATE users SET created_at = '2024-01-01 00:00:00' WHERE id = ?", member_);
  auto r = Run(&Handler::ListUsers, {.user = admin_});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json(model::ToJsonList(std::vector<model::User>{User(member_), User(admin_)})));

  // Removes the caller's own row too. The endpoint still answers 200, so it does not itself depend
  // on the caller having an account.
  ExecOk("DELETE FROM users");
  r = Run(&Handler::ListUsers, {.user = admin_});
  EXPECT_EQ(r.status, 200);
  // An empty list is the bare text without a newline, and an array rather than null; the audit
  // page differs, giving null for no entries.
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

TEST_F(AdminHandlerTest, UpdateUserRole) {
  // The cases share one account and run in order: "promote" leaves member_ an administrator, and
  // the next case turns him back. Reordering them changes the expected roleAfter values and the
  // audit rows below.
  struct Case {
    const char* name;
    std::string id, body;
    int status;
    std::string reply;      // "" = the target as read afterwards
    std::string roleAfter;  // of member_
  } cases[] = {
      {"not JSON", member_, "{", 400, Error("invalid request"), "member"},
      {"role not a text", member_, R"({"role":1})", 400, Error("invalid request"), "member"},
      {"unknown role", member_, R"({"role":"owner"})", 400, Error("invalid role"), "member"},
      {"role in other case", member_, R"({"role":"Admin"})", 400, Error("invalid role"), "member"},
      {"no role", member_, "{}", 400, Error("invalid role"), "member"},
      {"promote", member_, R"({"role":"admin"})", 200, "", "admin"},
      {"key in other case", member_, R"({"ROLE":"member"})", 200, "", "member"},
      {"unknown account", "no-such-user", R"({"role":"admin"})", 200, "null\n", "member"},
  };
  for (const auto& c : cases) {
    auto r = Run(&Handler::UpdateUserRole, {.user = admin_, .id = c.id, .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.name;
    // Reads member_ even when the case targets another id, which shows that a change aimed at an
    // unknown account does not touch him.
    EXPECT_EQ(model::ToText(User(member_).Role), c.roleAfter) << c.name;
    // The condition also keeps User(c.id) from running for the unknown account, where the failed
    // lookup would itself fail the test.
    EXPECT_EQ(r.body, c.reply.empty() ? Json(model::ToJson(User(c.id))) : c.reply) << c.name;
  }
  // Only the changes that went through are audited.
  const std::string ip = "|203.0.113.7";
  // Five of the eight cases are refused with 400 and leave no entry. The unknown id does leave
  // one, since that request ends in 200 with a null body.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{
                             admin_ + "|user.role_change|" + member_ + "|set role to admin" + ip,
                             admin_ + "|user.role_change|" + member_ + "|set role to member" + ip,
                             admin_ + "|user.role_change|no-such-user|set role to admin" + ip,
                         }));
}

TEST_F(AdminHandlerTest, DisableRemovesFromTheSystemGroupAndClosesConnections) {
  // The administrator becomes a member of the new group here, which is why his membership is
  // expected to be 1 after the refused attempt below.
  std::string system = MakeSystemGroup(admin_);
  AddMember(system, member_);

  // Disabling oneself must be refused before anything changes: the flag and the membership stay as
  // they were, and the lists at the end hold neither a closed connection nor an audit entry for
  // it.
  auto self = Run(&Handler::DisableUser, {.user = admin_, .id = admin_});
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, Error("cannot disable yourself"));
  EXPECT_FALSE(User(admin_).Disabled);
  EXPECT_EQ(SystemMembership(system, admin_), 1);

  ExpectOk(Run(&Handler::DisableUser, {.user = admin_, .id = member_}));
  EXPECT_TRUE(User(member_).Disabled);
  EXPECT_EQ(SystemMembership(system, member_), 0);
  // Another administrator may be disabled like anyone; an unknown id is
  // no error.
  std::string other = InsertUser("op@example.com", "admin");
  ExpectOk(Run(&Handler::DisableUser, {.user = admin_, .id = other}));
  ExpectOk(Run(&Handler::DisableUser, {.user = admin_, .id = "no-such-user"}));
  EXPECT_TRUE(User(other).Disabled);

  // Closing is asked for by id, whether or not the account exists, so the unknown id appears here
  // as well. The order follows the three successful requests.
  EXPECT_EQ(closer_.closed, (std::vector<std::string>{member_, other, "no-such-user"}));
  const std::string ip = "|203.0.113.7";
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{
                             admin_ + "|user.disable|" + member_ + "|disabled user" + ip,
                             admin_ + "|user.disable|" + other + "|disabled user" + ip,
                             admin_ + "|user.disable|no-such-user|disabled user" + ip,
                         }));
}

TEST_F(AdminHandlerTest, EnableRejoinsTheSystemGroupAsMember) {
  std::string system = MakeSystemGroup(admin_);
  // The member was never added to the system group, so this call has no membership to remove. The
  // one found after enabling can only come from EnableUser.
  ExpectOk(Run(&Handler::DisableUser, {.user = admin_, .id = member_}));
  ExpectOk(Run(&Handler::EnableUser, {.user = admin_, .id = member_}));
  EXPECT_FALSE(User(member_).Disabled);
  auto role = store::GroupRepo(Db()).GetMemberRole(system, member_);
  // Stops the test when the lookup failed, because dereferencing an expected that holds an error
  // is undefined behaviour.
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(*role, model::GroupRole::Member);

  // A member already keeps his role; enabling oneself is allowed.
  ExpectOk(Run(&Handler::EnableUser, {.user = admin_, .id = admin_}));
  // Enabling an account that is already in the group must not rewrite the membership: the
  // administrator stays Admin instead of dropping to the Member role given to those who rejoin.
  EXPECT_EQ(*store::GroupRepo(Db()).GetMemberRole(system, admin_), model::GroupRole::Admin);
  // Two rows, one for each account, so enabling the administrator did not add a second membership.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members WHERE group_id = ?", system), 2);
  // No such account: the membership insert fails unseen.
  ExpectOk(Run(&Handler::EnableUser, {.user = admin_, .id = "no-such-user"}));

  const std::string ip = "|203.0.113.7";
  // The last entry shows that a failed membership insert stops neither the ok reply nor the audit
  // record.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{
                             admin_ + "|user.disable|" + member_ + "|disabled user" + ip,
                             admin_ + "|user.enable|" + member_ + "|enabled user" + ip,
                             admin_ + "|user.enable|" + admin_ + "|enabled user" + ip,
                             admin_ + "|user.enable|no-such-user|enabled user" + ip,
                         }));
  // Enabling closes nothing.
  EXPECT_EQ(closer_.closed, std::vector<std::string>{member_});
}

// The system group is optional for both endpoints: without one they still change the flag and
// answer ok, and enabling does not create a membership in some other group.
TEST_F(AdminHandlerTest, EnableAndDisableWithoutSystemGroup) {
  ExpectOk(Run(&Handler::DisableUser, {.user = admin_, .id = member_}));
  ExpectOk(Run(&Handler::EnableUser, {.user = admin_, .id = member_}));
  EXPECT_FALSE(User(member_).Disabled);
  // Counts over the whole table because there is no group id to ask for.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 0);
}

TEST_F(AdminHandlerTest, AuditLogsPageAndFilters) {
  // Twelve entries a minute apart: logins of both users and role changes.
  for (int i = 0; i < 12; ++i) {
    // Even entries belong to the administrator and odd ones to the member, while multiples of 3
    // are role changes. The member's logins are thus 1, 5, 7 and 11, which the combined filter
    // below must find, and the role changes are 0, 3, 6 and 9.
    std::string who = i % 2 == 0 ? admin_ : member_;
    std::string action = i % 3 == 0 ? "user.role_change" : "login";
    // Entry i is stamped i minutes after midnight, so n11 is the newest. Distinct times make the
    // newest-first order of the pages certain.
    ExecOk(
        "INSERT INTO audit_logs (id, user_id, action, resource, detail, ip, timestamp) "
        "VALUES (?, ?, ?, '', ?, '', datetime('2025-01-01 00:00:00', ? || ' minutes'))",
        "e" + std::to_string(i), who, action, "n" + std::to_string(i), std::to_string(i));
  }
  // Collects the detail texts in reply order. An unreadable body, a null and an empty array all
  // give an empty result here, so the null is checked separately in the loop.
  auto details = [](const std::string& body) {
    std::vector<std::string> out;
    auto v = ParseFirstJsonValue(body);
    if (!v || !v->is_object()) return out;
    const auto& logs = v->as_object().at("logs");
    if (logs.is_null()) return out;
    for (const auto& e : logs.as_array()) out.emplace_back(e.as_object().at("detail").as_string());
    return out;
  };
  // Builds the reply around the log entries, with X in their place, so that key order, bounds and
  // the final newline can be compared as exact text.
  auto head = [](int64_t limit, int64_t offset, int64_t total) {
    return R"({"limit":)" + std::to_string(limit) + R"(,"logs":)" + "X" + R"(,"offset":)" + std::to_string(offset) +
           R"(,"total":)" + std::to_string(total) + "}\n";
  };
  // A limit from 1 to 200 is used as given; anything else becomes 50 and is not cut to the nearest
  // bound, so 201 gives 50, not 200. A bad offset becomes 0. The total counts what matches the
  // filters, not the page: offset=12 gives no entries but still a total of 12.
  struct Case {
    std::string query;
    int64_t limit, offset, total;
    std::vector<std::string> details;
  } cases[] = {
      {"", 50, 0, 12, {"n11", "n10", "n9", "n8", "n7", "n6", "n5", "n4", "n3", "n2", "n1", "n0"}},
      {"limit=3", 3, 0, 12, {"n11", "n10", "n9"}},
      {"limit=3&offset=2", 3, 2, 12, {"n9", "n8", "n7"}},
      {"limit=1", 1, 0, 12, {"n11"}},
      {"limit=200&offset=11", 200, 11, 12, {"n0"}},
      {"limit=201&offset=10", 50, 10, 12, {"n1", "n0"}},
      {"limit=500&offset=10", 50, 10, 12, {"n1", "n0"}},
      {"limit=0&offset=10", 50, 10, 12, {"n1", "n0"}},
      {"limit=-1&offset=10", 50, 10, 12, {"n1", "n0"}},
      {"limit=abc&offset=10", 50, 10, 12, {"n1", "n0"}},
      {"limit=2.5&offset=10", 50, 10, 12, {"n1", "n0"}},
      {"limit=2&offset=-3", 2, 0, 12, {"n11", "n10"}},
      {"limit=2&offset=abc", 2, 0, 12, {"n11", "n10"}},
      {"offset=12", 50, 12, 12, {}},
      {"action=login&user_id=" + member_, 50, 0, 4, {"n11", "n7", "n5", "n1"}},
      {"action=login&user_id=" + member_ + "&limit=2&offset=1", 2, 1, 4, {"n7", "n5"}},
      {"action=user.role_change", 50, 0, 4, {"n9", "n6", "n3", "n0"}},
      {"action=LOGIN", 50, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = Run(&Handler::AuditLogs, {.user = admin_, .query = c.query});
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(details(r.body), c.details) << c.query;
    // The keys in order, the effective bounds echoed, an empty page null.
    std::string shape = r.body;
    // The 7 is the length of the "logs": key, so from points at its value. Searching for the
    // offset key from the end keeps similar text inside an entry from cutting the value short.
    auto from = shape.find(R"("logs":)") + 7, to = shape.rfind(R"(,"offset":)");
    // Guards the subtraction below: the positions are unsigned, and a from beyond to would wrap to
    // a huge length.
    ASSERT_LT(from, to) << c.query;
    // Compares two truth values: the page is the word null exactly when no entries are expected.
    // An empty array for an empty page would fail here.
    EXPECT_EQ(shape.substr(from, to - from) == "null", c.details.empty()) << c.query;
    shape.replace(from, to - from, "X");
    EXPECT_EQ(shape, head(c.limit, c.offset, c.total)) << c.query;
  }
}

TEST_F(AdminHandlerTest, ListSpacesCountsOnlyFilesInTheTopFolder) {
  auto empty = Run(&Handler::ListSpaces, {.user = admin_});
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");

  std::string sales = InsertSpace(member_, "Sales", "department");
  std::string alpha = InsertSpace(admin_, "Alpha", "project", true);
  // A file one level down must not count for its space: Sales shows 2 files and 7 + 5 = 12 bytes,
  // without the 100 bytes stored in this folder.
  std::string sub = InsertFolder(member_, "/Sales/deep", sales);
  InsertFile(sales, member_, "/a", kSampleHash, 7);
  InsertFile(sales, member_, "/b", kSampleHash, 5);
  InsertFile(sub, member_, "/c", kSampleHash, 100);
  std::string beta = InsertSpace(admin_, "Beta", "project");
  // Beta has a file only in its subfolder, so it must still be listed, with both counts 0, rather
  // than drop out for having no files of its own.
  std::string betaSub = InsertFolder(admin_, "/Beta/x", beta);
  InsertFile(betaSub, admin_, "/only-below", kSampleHash, 9);

  store::FolderRepo folders(Db());
  // Takes the stored folder's own JSON and adds the two counts, so the test follows the model's
  // fields without spelling them out.
  auto info = [&](const std::string& id, int64_t count, int64_t size) {
    boost::json::object o = model::ToJson(*folders.GetByID(id));
    o["file_count"] = count;
    o["storage_used_bytes"] = size;
    return o;
  };
  auto r = Run(&Handler::ListSpaces, {.user = admin_});
  EXPECT_EQ(r.status, 200);
  // The spaces come by name, Alpha, Beta, Sales, although Sales was inserted first.
  EXPECT_EQ(r.body, Json(boost::json::array{info(alpha, 0, 0), info(beta, 0, 0), info(sales, 2, 12)}));
}

TEST_F(AdminHandlerTest, ListGroupsWithMemberCounts) {
  EXPECT_EQ(Run(&Handler::ListGroups, {.user = admin_}).body, "[]");
  std::string system = MakeSystemGroup(admin_);
  AddMember(system, member_);
  std::string team = InsertGroup(member_, "Team");
  // Inserted last but expected first, so a list in order of creation would fail.
  std::string empty = InsertGroup(admin_, "Aardvarks", team);

  store::GroupRepo groups(Db());
  // The expected entry is the group's ordinary JSON with member_count added.
  auto info = [&](const std::string& id, int64_t members) {
    boost::json::object o = model::ToJson(*groups.GetByID(id));
    o["member_count"] = members;
    return o;
  };
  auto r = Run(&Handler::ListGroups, {.user = admin_});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // By name: "Aardvarks" < "Team" < "全员".
  EXPECT_EQ(r.body, Json(boost::json::array{info(empty, 0), info(team, 0), info(system, 2)}));
}

TEST_F(AdminHandlerTest, RepliesWhenTheDatabaseCannotBeRead) {
  // Closed before the first call, so nothing can be read back afterwards; only the replies and
  // closer_ are left to check.
  Db().Close();
  // The dashboard, spaces and groups endpoints have messages of their own, while the other five
  // share the general one. Clients see these texts, so each is pinned per endpoint.
  struct Case {
    const char* name;
    Endpoint endpoint;
    Call call;
    std::string body;
  } cases[] = {
      {"dashboard", &Handler::Dashboard, {.user = admin_}, Error("failed to fetch user count")},
      {"users", &Handler::ListUsers, {.user = admin_}, Error("internal server error")},
      {"role",
       &Handler::UpdateUserRole,
       {.user = admin_, .id = member_, .body = R"({"role":"admin"})"},
       Error("internal server error")},
      {"disable", &Handler::DisableUser, {.user = admin_, .id = member_}, Error("internal server error")},
      {"enable", &Handler::EnableUser, {.user = admin_, .id = member_}, Error("internal server error")},
      {"audit", &Handler::AuditLogs, {.user = admin_}, Error("internal server error")},
      {"spaces", &Handler::ListSpaces, {.user = admin_}, Error("failed to list spaces")},
      {"groups", &Handler::ListGroups, {.user = admin_}, Error("failed to list groups")},
  };
  for (const auto& c : cases) {
    auto r = Run(c.endpoint, c.call);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Error replies are sent as plain text, unlike the JSON of the successful ones.
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // A refused disable ends nobody's connections.
  EXPECT_TRUE(closer_.closed.empty());
}

// A table renamed under the running service: each endpoint answers its own
// 500 and logs the cause once, with its route.
TEST_F(AdminHandlerTest, AMissingTableGivesTheEndpointsReplyAndOneLogLine) {
  // Only the named table is out of reach in each case; the rest of the database keeps working,
  // unlike in the test with the closed database.
  struct Case {
    const char* table;
    Endpoint endpoint;
    Call call;
    std::string body;
  } cases[] = {
      {"users",
       &Handler::Dashboard,
       {.user = admin_, .route = "/api/admin/dashboard"},
       Error("failed to fetch user count")},
      {"users", &Handler::ListUsers, {.user = admin_, .route = "/api/admin/users"}, Error("internal server error")},
      {"users",
       &Handler::UpdateUserRole,
       {.user = admin_,
        .id = member_,
        .body = R"({"role":"admin"})",
        .method = "PUT",
        .route = "/api/admin/users/{id}/role"},
       Error("internal server error")},
      {"users",
       &Handler::DisableUser,
       {.user = admin_, .id = member_, .method = "POST", .route = "/api/admin/users/{id}/disable"},
       Error("internal server error")},
      {"users",
       &Handler::EnableUser,
       {.user = admin_, .id = member_, .method = "POST", .route = "/api/admin/users/{id}/enable"},
       Error("internal server error")},
      {"audit_logs",
       &Handler::AuditLogs,
       {.user = admin_, .route = "/api/admin/audit-logs"},
       Error("internal server error")},
      {"folders", &Handler::ListSpaces, {.user = admin_, .route = "/api/admin/spaces"}, Error("failed to list spaces")},
      {"groups_", &Handler::ListGroups, {.user = admin_, .route = "/api/admin/groups"}, Error("failed to list groups")},
  };
  for (const auto& c : cases) {
    ExecOk("ALTER TABLE " + std::string(c.table) + " RENAME TO renamed_away");
    // The log line is put together from the call's method and route pattern, for example "PUT
    // /api/admin/users/{id}/role: no such table: users". It names the pattern, not the actual id.
    fernlow::testing::ExpectReplyAndLine(*handler_, c.endpoint, c.call, 500, c.body,
                                         c.call.method + " " + c.call.route + ": no such table: " + c.table);
    // The name must be given back before the next case: a second rename to renamed_away would
    // clash with the first, and the checks after the loop read users again.
    ExecOk("ALTER TABLE renamed_away RENAME TO " + std::string(c.table));
  }
  // Neither the failed role change nor the failed disable left a trace on the account, and no
  // connection was ended for a change that did not happen.
  EXPECT_FALSE(User(member_).Disabled);
  EXPECT_EQ(User(member_).Role, model::UserRole::Member);
  EXPECT_TRUE(closer_.closed.empty());
}

// The audit table gone: the account changes still go through, each logging
// its lost entry once.
TEST_F(AdminHandlerTest, AccountChangesOutliveALostAuditEntry) {
  // The users table stays, so the changes themselves can succeed and only their record is lost.
  ExecOk("ALTER TABLE audit_logs RENAME TO renamed_away");
  std::vector<std::string> log = fernlow::testing::LogLinesOf([&] {
    EXPECT_EQ(Run(&Handler::UpdateUserRole, {.user = admin_, .id = member_, .body = R"({"role":"admin"})"}).status,
              200);
    ExpectOk(Run(&Handler::DisableUser, {.user = admin_, .id = member_}));
    ExpectOk(Run(&Handler::EnableUser, {.user = admin_, .id = member_}));
  });
  // The comparison covers the whole captured log, so a line logged twice, or one about the absent
  // system group, would fail as well.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "failed to record user role_change audit: no such table: audit_logs",
                     "failed to record user disable audit: no such table: audit_logs",
                     "failed to record user enable audit: no such table: audit_logs",
                 }));
  // The role set first survives the disable and enable that follow, and the lost audit entry did
  // not keep the disable from closing connections.
  EXPECT_EQ(User(member_).Role, model::UserRole::Admin);
  EXPECT_FALSE(User(member_).Disabled);
  EXPECT_EQ(closer_.closed, std::vector<std::string>{member_});
}

TEST(AuditPageBoundsTest, OutOfRangeAndNonIntegersFallBack) {
  // Each bound falls back on its own: 50 for a limit outside 1 to 200, 0 for a negative offset. A
  // plus sign and leading zeros are accepted and read as decimal, so "010" is 10 and not octal 8,
  // while surrounding spaces are refused. The twenty-digit number does not fit in 64 bits and
  // falls back too.
  struct Case {
    std::string limit, offset;
    int64_t wantLimit, wantOffset;
  } cases[] = {
      {"", "", 50, 0},
      {"1", "0", 1, 0},
      {"200", "7", 200, 7},
      {"201", "", 50, 0},
      {"0", "", 50, 0},
      {"-5", "-1", 50, 0},
      {"abc", "x", 50, 0},
      {" 5", "5 ", 50, 0},
      {"+5", "+3", 5, 3},
      {"007", "010", 7, 10},
      {"99999999999999999999", "99999999999999999999", 50, 0},
  };
  for (const auto& c : cases) {
    auto page = ParseAuditPageBounds(c.limit, c.offset);
    EXPECT_EQ(page.Limit, c.wantLimit) << c.limit;
    EXPECT_EQ(page.Offset, c.wantOffset) << c.offset;
  }
}

}  // namespace
}  // namespace fernlow::admin
