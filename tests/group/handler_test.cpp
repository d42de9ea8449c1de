// The group endpoints' replies, through the real service on a real
// database: statuses, bodies and content types, the literal bodies of
// empty lists and of member changes, and failure texts passed through
// escaped.
#include "group/handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "group/group_fixture.h"
#include "support/endpoint_call.h"

namespace fernlow::group {
namespace {

using Endpoint = http::Response (Handler::*)(http::Request&);

// Calls the handler's endpoints through member-function pointers and compares status, body and
// content type. The base fixture builds the service and the users, and the handler is then made
// over that same service, so a test can arrange state through the service or by SQL and see it
// through a reply. Requests go in as a Call record holding the acting user's id, the path ids and
// the raw body. Replies come in three shapes: encoded JSON ending in a newline, fixed literals
// without one, and error objects sent as plain text.
class GroupHandlerTest : public testing::GroupTest {
 protected:
  // The base step has to run first: until it has, service_ is a null pointer and the dereference
  // below would be undefined.
  void SetUp() override {
    GroupTest::SetUp();
    handler_ = std::make_unique<Handler>(*service_);
  }

  using Call = fernlow::testing::EndpointCall;

  // Call fields that a test does not name keep their defaults, so a case spells out just what
  // matters to it.
  http::Response Run(Endpoint endpoint, const Call& call) {
    return fernlow::testing::CallEndpoint(*handler_, endpoint, call);
  }

  // Joins the message in as it stands, without JSON escaping. It therefore suits only messages
  // free of double quotes, backslashes and the characters the replies escape. Error("invalid
  // request") gives {"error":"invalid request"} and a newline.
  static std::string Error(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

  // The body is compared byte for byte, trailing newline included. An error is a JSON object but
  // is labelled text/plain, so both are pinned here.
  static void ExpectError(const http::Response& r, int status, std::string_view message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, Error(message));
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }

  // Unlike encoded replies and errors, these bodies end without a newline, so the expected text
  // must not carry one.
  static void ExpectLiteral(const http::Response& r, int status, std::string_view body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }

  // Declared in the derived class, so it is destroyed before the base's service_ that it was built
  // from.
  std::unique_ptr<Handler> handler_;
};

TEST_F(GroupHandlerTest, CreateNeedsAnAdministratorAndAName) {
  ExpectError(Run(&Handler::Create, {.user = ann_, .body = R"({"name":"team"})"}), 403, "admin access required");
  // An id with no account gets the same reply as an ordinary user, so the endpoint does not reveal
  // which of the two it was.
  ExpectError(Run(&Handler::Create, {.user = "no-such-user", .body = R"({"name":"team"})"}), 403,
              "admin access required");
  ExpectError(Run(&Handler::Create, {.user = admin_, .body = "{"}), 400, "invalid request");
  // The service's own text for this is "group name is required"; the endpoint answers with a
  // general one instead.
  ExpectError(Run(&Handler::Create, {.user = admin_, .body = R"({"name":""})"}), 400, "operation failed");
  // Made straight through the service, where ann needs no administrator role. That gives a parent
  // which the administrator does not manage.
  model::Group foreign = Make("foreign", ann_);
  ExpectError(Run(&Handler::Create, {.user = admin_, .body = R"({"name":"x","parent_id":")" + foreign.ID + "\"}"}), 400,
              "operation failed");
  // The one row is "foreign": the five refused calls above added nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_"), 1);

  // The upper-case key shows that field names match regardless of case, and the null parent means
  // a top-level group.
  http::Response r =
      Run(&Handler::Create, {.user = admin_, .body = R"({"NAME":"team","description":"d","parent_id":null})"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  boost::json::object g = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps an object's keys in the order they were parsed, so this comparison fixes the
  // order of the fields in the reply as well as their names.
  for (const auto& kv : g) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "owner_id", "parent_id", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(g.at("name"), "team");
  EXPECT_EQ(g.at("owner_id").as_string(), admin_);
  EXPECT_TRUE(g.at("parent_id").is_null());
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(GroupHandlerTest, GetListsTheCreatorAsAdminMember) {
  model::Group g = Make("team", admin_);
  // ann is not a member of this group, yet she may read it and its members.
  http::Response r = Run(&Handler::Get, {.user = ann_, .id = g.ID});
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object got = boost::json::parse(r.body).as_object();
  EXPECT_EQ(got.at("id").as_string(), g.ID);
  // The last key of the parsed object: the members follow the group's own fields.
  EXPECT_EQ((got.end() - 1)->key(), "members");
  boost::json::array members = got.at("members").as_array();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].at("user_id").as_string(), admin_);
  EXPECT_EQ(members[0].at("email"), "admin@example.com");
  EXPECT_EQ(members[0].at("role"), "admin");

  http::Response listed = Run(&Handler::ListMembers, {.user = ann_, .id = g.ID});
  ASSERT_EQ(listed.status, 200);
  // Array equality covers order and every field, so both endpoints must describe a member in the
  // same way.
  EXPECT_EQ(boost::json::parse(listed.body).as_array(), members);

  ExpectError(Run(&Handler::Get, {.user = ann_, .id = "absent"}), 404, "group not found");
  ExpectError(Run(&Handler::ListMembers, {.user = ann_, .id = "absent"}), 404, "group not found");
}

TEST_F(GroupHandlerTest, EmptyListsAreTheLiteralEmptyList) {
  // Must come before the first group is inserted, since List shows groups to users who are not in
  // them.
  ExpectLiteral(Run(&Handler::List, {.user = ann_}), 200, "[]");
  ExpectLiteral(Run(&Handler::MyGroups, {.user = ann_}), 200, "[]");
  // A group whose members are all gone lists "[]" for its members and null
  // inside the group.
  std::string bare = InsertGroup(admin_, "bare");
  // InsertGroup writes the group without a membership for its owner, unlike Make, which is what
  // leaves the list empty.
  ExpectLiteral(Run(&Handler::ListMembers, {.user = ann_, .id = bare}), 200, "[]");
  http::Response got = Run(&Handler::Get, {.user = ann_, .id = bare});
  EXPECT_TRUE(boost::json::parse(got.body).at("members").is_null());

  model::Group g = Make("team", admin_);
  http::Response all = Run(&Handler::List, {.user = ann_});
  EXPECT_EQ(boost::json::parse(all.body).as_array().size(), 2u);
  http::Response mine = Run(&Handler::MyGroups, {.user = admin_});
  boost::json::array my = boost::json::parse(mine.body).as_array();
  // admin_ owns both groups but has a membership row only in "team", so membership and not
  // ownership decides what is listed.
  ASSERT_EQ(my.size(), 1u);
  EXPECT_EQ(my[0].at("id").as_string(), g.ID);
}

TEST_F(GroupHandlerTest, UpdateReplies) {
  model::Group g = Make("team", admin_);
  ExpectError(Run(&Handler::Update, {.user = admin_, .id = g.ID, .body = "[1"}), 400, "invalid request");
  // A forbidden update answers 400 with the general text, not 403 with the service's refusal.
  ExpectError(Run(&Handler::Update, {.user = ann_, .id = g.ID, .body = R"({"name":"x"})"}), 400, "operation failed");
  ExpectError(Run(&Handler::Update, {.user = admin_, .id = "absent", .body = R"({"name":"x"})"}), 400,
              "operation failed");
  ExpectError(
      Run(&Handler::Update, {.user = admin_, .id = g.ID, .body = R"({"name":"x","parent_id":")" + g.ID + "\"}"}), 400,
      "operation failed");

  http::Response r =
      Run(&Handler::Update, {.user = admin_, .id = g.ID, .body = R"({"name":"crew","description":"<b>"})"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("description":"\u003cb\u003e")"), std::string::npos) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("name"), "crew");
}

TEST_F(GroupHandlerTest, DeleteReplies) {
  model::Group g = Make("team", admin_);
  // ann is made a group admin so that the refusal shows that this role, enough for other changes,
  // is not enough to delete.
  ASSERT_TRUE(service_->AddMember(g.ID, "ann@example.com", model::GroupRole::Admin, admin_));
  ExpectError(Run(&Handler::Delete, {.user = ann_, .id = g.ID}), 400, "only group owner can delete");
  // Here the store's no-row text is passed on with 400, whereas Get turns an absent group into
  // 404.
  ExpectError(Run(&Handler::Delete, {.user = admin_, .id = "absent"}), 400, "sql: no rows in result set");
  auto system = store::GroupRepo(Db()).EnsureSystemGroup(admin_);
  ASSERT_TRUE(system);
  // The caller owns the system group, so the ownership test passes and the system group's own
  // refusal is reached.
  ExpectError(Run(&Handler::Delete, {.user = admin_, .id = system->ID}), 400, "cannot delete system group");

  http::Response r = Run(&Handler::Delete, {.user = admin_, .id = g.ID});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

TEST_F(GroupHandlerTest, MemberReplies) {
  model::Group g = Make("team", admin_);
  struct Case {
    const char* name;
    Endpoint endpoint;
    Call call;
    int status;
    std::string body;  // the exact reply body
  };
  // The cases share one group and run in order, each building on the last. "add" makes ann a plain
  // member, which "add twice" and "role non-manager" need; "role" then makes her a group admin, so
  // she may try to remove the owner and finally remove herself. cid never joins: changing his role
  // or removing him still reports success. The role "owner" is stopped by the table's CHECK when
  // adding, but by "invalid role" when changing.
  const std::vector<Case> cases = {
      {"bad body", &Handler::AddMember, {.user = admin_, .id = g.ID, .body = "nope"}, 400, Error("invalid request")},
      {"non-manager",
       &Handler::AddMember,
       {.user = ann_, .id = g.ID, .body = R"({"email":"ann@example.com"})"},
       400,
       Error("only group owner or admin can add members")},
      {"unknown address",
       &Handler::AddMember,
       {.user = admin_, .id = g.ID, .body = R"({"email":"x@example.com"})"},
       400,
       Error("user not found")},
      {"add",
       &Handler::AddMember,
       {.user = admin_, .id = g.ID, .body = R"({"email":"ann@example.com"})"},
       201,
       R"({"ok":true})"},
      {"add twice",
       &Handler::AddMember,
       {.user = admin_, .id = g.ID, .body = R"({"email":"ann@example.com"})"},
       400,
       Error("UNIQUE constraint failed: group_members.group_id, group_members.user_id")},
      {"add as owner",
       &Handler::AddMember,
       {.user = admin_, .id = g.ID, .body = R"({"email":"bob@example.com","role":"owner"})"},
       400,
       Error("CHECK constraint failed: role IN ('member', 'admin')")},
      {"role bad body",
       &Handler::UpdateMemberRole,
       {.user = admin_, .id = g.ID, .memberID = ann_, .body = "{"},
       400,
       Error("invalid request")},
      {"role owner",
       &Handler::UpdateMemberRole,
       {.user = admin_, .id = g.ID, .memberID = ann_, .body = R"({"role":"owner"})"},
       400,
       Error("invalid role")},
      {"role non-manager",
       &Handler::UpdateMemberRole,
       {.user = ann_, .id = g.ID, .memberID = ann_, .body = R"({"role":"admin"})"},
       400,
       Error("only group owner or admin can update member roles")},
      {"role",
       &Handler::UpdateMemberRole,
       {.user = admin_, .id = g.ID, .memberID = ann_, .body = R"({"role":"admin"})"},
       200,
       R"({"ok":true})"},
      {"role of a non-member",
       &Handler::UpdateMemberRole,
       {.user = admin_, .id = g.ID, .memberID = cid_, .body = R"({"role":"admin"})"},
       200,
       R"({"ok":true})"},
      {"role in an absent group",
       &Handler::UpdateMemberRole,
       {.user = admin_, .id = "absent", .memberID = ann_, .body = R"({"role":"admin"})"},
       400,
       Error("sql: no rows in result set")},
      {"remove the owner",
       &Handler::RemoveMember,
       {.user = ann_, .id = g.ID, .memberID = admin_},
       400,
       Error("cannot remove group owner")},
      {"remove by a non-manager",
       &Handler::RemoveMember,
       {.user = cid_, .id = g.ID, .memberID = ann_},
       400,
       Error("only group owner or admin can remove members")},
      {"remove", &Handler::RemoveMember, {.user = ann_, .id = g.ID, .memberID = ann_}, 204, ""},
      {"remove a non-member", &Handler::RemoveMember, {.user = admin_, .id = g.ID, .memberID = cid_}, 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(c.endpoint, c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // ann was added, promoted and removed along the way, so no row is left, while the refused
  // removal kept the owner's.
  EXPECT_EQ(RoleOf(g.ID, ann_), "");
  EXPECT_EQ(RoleOf(g.ID, admin_), "admin");
}

TEST_F(GroupHandlerTest, AnEmptyRoleAddsAPlainMember) {
  model::Group g = Make("team", admin_);
  // The default is applied before the service is called: given no valid role, the service itself
  // refuses.
  ExpectLiteral(
      Run(&Handler::AddMember, {.user = admin_, .id = g.ID, .body = R"({"email":"bob@example.com","role":""})"}), 201,
      R"({"ok":true})");
  EXPECT_EQ(RoleOf(g.ID, bob_), "member");
}

TEST_F(GroupHandlerTest, PassedThroughTextsAreEscaped) {
  model::Group g = Make("team", admin_);
  // Created after Make, because the trigger refuses every insert into the table and Make has to
  // write the owner's membership.
  ExecOk(
      "CREATE TRIGGER odd_refusal BEFORE INSERT ON group_members "
      "BEGIN SELECT RAISE(ABORT, 'a \"quoted\" <refusal> & more'); END");
  http::Response r = Run(&Handler::AddMember, {.user = admin_, .id = g.ID, .body = R"({"email":"bob@example.com"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"a \\\"quoted\\\" \\u003crefusal\\u003e \\u0026 more\"}\n");
}

// The memberships unreadable: a manager test that cannot be made answers
// as the refusal it stands in for, a group that cannot be read as not
// found, and each logs its cause once, with the route.
TEST_F(GroupHandlerTest, UnreadableMembershipsAnswerTheRefusalAndLogTheCause) {
  model::Group g = Make("team", admin_);
  const std::string members = "/api/groups/{id}/members";
  const std::string member = "/api/groups/{id}/members/{memberID}";
  struct Case {
    Endpoint endpoint;
    Call call;
    int status;
    std::string body;
  };
  // The caller is ann, who does not own the group, so her right to manage it depends on the
  // membership table. MyGroups has neither a refusal nor a missing group to answer with, so it
  // alone replies 500.
  const std::vector<Case> cases = {
      {&Handler::AddMember,
       {.user = ann_, .id = g.ID, .body = R"({"email":"bob@example.com"})", .method = "POST", .route = members},
       400,
       Error("only group owner or admin can add members")},
      {&Handler::UpdateMemberRole,
       {.user = ann_, .id = g.ID, .memberID = bob_, .body = R"({"role":"admin"})", .method = "PUT", .route = member},
       400,
       Error("only group owner or admin can update member roles")},
      {&Handler::RemoveMember,
       {.user = ann_, .id = g.ID, .memberID = bob_, .method = "DELETE", .route = member},
       400,
       Error("only group owner or admin can remove members")},
      {&Handler::Get, {.user = ann_, .id = g.ID, .route = "/api/groups/{id}"}, 404, Error("group not found")},
      {&Handler::MyGroups, {.user = ann_, .route = "/api/groups/my"}, 500, Error("operation failed")},
  };
  // Only after Make, which writes to this table. The groups themselves stay readable, so the
  // failure comes from the memberships alone.
  ExecOk("ALTER TABLE group_members RENAME TO renamed_away");
  for (const Case& c : cases) {
    // The expected line holds the route pattern, not the filled-in path, for example "POST
    // /api/groups/{id}/members: no such table: group_members". The method is taken from the call,
    // so cases that leave it at its default still match.
    fernlow::testing::ExpectReplyAndLine(*handler_, c.endpoint, c.call, c.status, c.body,
                                         c.call.method + " " + c.call.route + ": no such table: group_members");
  }
}

}  // namespace
}  // namespace fernlow::group
