// The share and permission endpoints through the real service on a real
// database: status, body and content type of every reply, which failures
// each form distinguishes, and the reasons a creation passes to the client.
#include "share/handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "share/share_fixture.h"
#include "support/endpoint_call.h"

namespace fernlow::share {
namespace {

using testing::Notice;
using Endpoint = http::Response (Handler::*)(http::Request&);

// Puts a Handler on top of the base fixture's service. Endpoints are passed as member pointers, so
// one table can mix several of them. The cases rest on ann_ owning folder_, while bob_ and carl_
// have no role there until a test inserts a share for them.
class ShareHandlerTest : public testing::ShareTest {
 protected:
  // The base set-up has to run first, because the handler is built on *service_, which belongs to
  // the base fixture.
  void SetUp() override {
    ShareTest::SetUp();
    handler_ = std::make_unique<Handler>(*service_);
  }

  using Call = fernlow::testing::EndpointCall;

  // Tests name only the call fields that matter to them; the rest keep their defaults, such as the
  // method, which is GET unless set.
  http::Response Run(Endpoint endpoint, const Call& call) {
    return fernlow::testing::CallEndpoint(*handler_, endpoint, call);
  }

  // Builds the error body, including its final newline. The message is inserted as it is, without
  // JSON escaping, so it must hold no quote or backslash.
  static std::string Error(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

  std::unique_ptr<Handler> handler_;
};

// Both forms list the shares of one folder but differ at the edges: List reads folder_id and
// answers an empty listing with null and a newline, ListPermissions reads target_id and answers []
// with no newline. An unknown folder gets the same 403 as a folder where the caller has no role.
TEST_F(ShareHandlerTest, ListingsOfBothForms) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string user, query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"shares: no folder_id", &Handler::List, ann_, "", 400, Error("folder_id is required")},
      {"shares: no role", &Handler::List, bob_, "folder_id=" + folder_, 403, Error("forbidden")},
      {"shares: unknown folder", &Handler::List, ann_, "folder_id=nope", 403, Error("forbidden")},
      {"shares: empty is null", &Handler::List, ann_, "folder_id=" + folder_, 200, "null\n"},
      {"permissions: no target_id", &Handler::ListPermissions, ann_, "folder_id=" + folder_, 400,
       Error("target_id is required")},
      {"permissions: no role", &Handler::ListPermissions, bob_, "target_id=" + folder_, 403, Error("forbidden")},
      {"permissions: empty is []", &Handler::ListPermissions, ann_, "target_id=" + folder_, 200, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(c.endpoint, {.user = c.user, .query = c.query});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
  }

  // Inserted only now, because the rows above need a folder without shares. The viewer share also
  // lets bob_ in: the same caller was refused with 403 in the table.
  std::string team = InsertGroup(ann_, "team");
  std::string userShare = InsertUserShare(folder_, bob_, "viewer", ann_);
  std::string groupShare = InsertGroupShare(folder_, team, "editor", ann_);
  // A viewer of the folder may list its shares, through either form.
  for (auto [endpoint, key] : {std::pair{&Handler::List, "folder_id="}, {&Handler::ListPermissions, "target_id="}}) {
    http::Response r = Run(endpoint, {.user = bob_, .query = key + folder_});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
    // Keyed by share ID, since this test does not fix the order of the listing.
    std::map<std::string, boost::json::object> byID;
    boost::json::value listed = boost::json::parse(r.body);
    for (const auto& v : listed.as_array()) byID[std::string(v.at("id").as_string())] = v.as_object();
    // Stops here on a wrong count, before the lookups by ID below, which would throw for a missing
    // share.
    ASSERT_EQ(byID.size(), 2u);
    // A user share carries the address and a null group_id but has no group_name key at all; the
    // group share is the mirror image.
    const boost::json::object& u = byID.at(userShare);
    EXPECT_EQ(u.at("user_email").as_string(), "bob@example.com");
    EXPECT_FALSE(u.contains("group_name"));
    EXPECT_TRUE(u.at("group_id").is_null());
    const boost::json::object& g = byID.at(groupShare);
    EXPECT_EQ(g.at("group_name").as_string(), "team");
    EXPECT_FALSE(g.contains("user_email"));
    EXPECT_TRUE(g.at("user_id").is_null());
  }
}

// The folder is shared by address, yet the reply names the user only by user_id: the listing's
// user_email and group_name keys are absent from it.
TEST_F(ShareHandlerTest, CreateShareReply) {
  http::Response r =
      Run(&Handler::Create,
          {.user = ann_, .body = R"({"folder_id":")" + folder_ + R"(","email":"bob@example.com","role":"viewer"})"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  boost::json::object o = boost::json::parse(r.body).as_object();
  // The parsed object keeps its keys in the order of the text, so this compares the order as well
  // as the names.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "folder_id", "user_id", "group_id", "role", "created_by", "created_at"}));
  EXPECT_EQ(o.at("user_id").as_string(), bob_);
  EXPECT_TRUE(o.at("group_id").is_null());
  EXPECT_EQ(o.at("role").as_string(), "viewer");
  EXPECT_EQ(o.at("created_by").as_string(), ann_);
  // A notice holds the folder, the kind of change, the user affected and the user who acted, in
  // that order.
  EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{folder_, "share_created", bob_, ann_}}));
}

TEST_F(ShareHandlerTest, CreateShareTargets) {
  std::string team = InsertGroup(ann_, "team");
  // Only target_email: a share to that user. Both a group and an address:
  // the group wins and nobody is told.
  http::Response byTarget = Run(
      &Handler::Create,
      {.user = ann_, .body = R"({"folder_id":")" + folder_ + R"(","target_email":"bob@example.com","role":"viewer"})"});
  ASSERT_EQ(byTarget.status, 201) << byTarget.body;
  EXPECT_EQ(boost::json::parse(byTarget.body).at("user_id").as_string(), bob_);
  // Taking the notice also clears it, so the empty check further down speaks only of the second
  // creation.
  EXPECT_EQ(notifier_.Take().size(), 1u);

  http::Response both =
      Run(&Handler::Create, {.user = ann_,
                             .body = R"({"folder_id":")" + folder_ + R"(","email":"carl@example.com","group_id":")" +
                                     team + R"(","role":"editor"})"});
  ASSERT_EQ(both.status, 201) << both.body;
  boost::json::value share = boost::json::parse(both.body);
  EXPECT_EQ(share.at("group_id").as_string(), team);
  EXPECT_TRUE(share.at("user_id").is_null());
  EXPECT_TRUE(notifier_.Take().empty());
  // The address given beside the group was ignored, not turned into a second share.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE user_id = ?", carl_), 0);
}

TEST_F(ShareHandlerTest, CreateShareRefusals) {
  // This one share serves two rows below: it makes bob_ an editor who may still not share, and it
  // makes sharing with him again a duplicate.
  InsertUserShare(folder_, bob_, "editor", ann_);
  struct Case {
    const char* name;
    std::string user, body;
    std::string message;
  };
  // Every refusal in the caller's terms: none carries the database's text.
  const std::string f = R"({"folder_id":")" + folder_ + R"(",)";
  // Some rows fix an order of checks: an invalid role with an unknown group is reported as the
  // role. Addresses are matched by exact case, so a capital letter is enough for "user not found".
  // A role that is a number fails as a bad body, not as an invalid role.
  const Case cases[] = {
      {"not JSON", ann_, "{", "invalid request body"},
      {"empty body", ann_, "", "invalid request body"},
      {"role not a text", ann_, f + R"("email":"carl@example.com","role":1})", "invalid request body"},
      {"no target", ann_, f + R"("role":"viewer"})", "email or group_id is required"},
      {"unknown folder", ann_, R"({"folder_id":"nope","email":"carl@example.com","role":"viewer"})",
       "folder not found"},
      {"editor", bob_, f + R"("email":"carl@example.com","role":"viewer"})", "only owner can manage shares"},
      {"owner as target", ann_, f + R"("email":"ann@example.com","role":"viewer"})",
       "cannot share folder with its owner"},
      {"unknown address", ann_, f + R"("email":"nobody@example.com","role":"viewer"})", "user not found"},
      {"address in another case", ann_, f + R"("email":"Carl@example.com","role":"viewer"})", "user not found"},
      {"duplicate", ann_, f + R"("email":"bob@example.com","role":"viewer"})", "folder already shared with this user"},
      {"invalid role", ann_, f + R"("email":"carl@example.com","role":"admin"})", "invalid role"},
      {"invalid group role", ann_, f + R"("group_id":"no-such-group","role":"admin"})", "invalid role"},
      {"unknown group", ann_, f + R"("group_id":"no-such-group","role":"viewer"})", "group not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::Create, {.user = c.user, .body = c.body});
    // Even the editor's refusal is a 400 here, whereas the update and delete endpoints of the
    // shares form answer 403 for it. The content type is plain text although the body is JSON.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, Error(c.message));
  }
  // Only the share inserted at the start is left, so no refusal stored a row before failing.
  EXPECT_EQ(ShareCount(), 1);
  EXPECT_TRUE(notifier_.Take().empty());

  // A failure of the server's own is named, not shown; its cause is logged.
  ExecOk("ALTER TABLE users RENAME TO renamed_away");
  // With the users table renamed, the lookup of the address fails. The client gets a 500 with a
  // fixed text, and the logged line has the method, the route, the failed step and the database's
  // message. This comes last because the table stays renamed for the rest of the test.
  fernlow::testing::ExpectReplyAndLine(*handler_, &Handler::Create,
                                       {.user = ann_,
                                        .body = f + R"("email":"carl@example.com","role":"viewer"})",
                                        .method = "POST",
                                        .route = "/api/shares/"},
                                       500, Error("failed to create share"),
                                       "POST /api/shares/: read user: no such table: users");
}

// GET /api/shares/incoming: the folders others share with the caller, with
// his role, the owner and the share's way; [] when there are none.
TEST_F(ShareHandlerTest, IncomingShares) {
  // Gives bob_ two ways in: as viewer of folder_ by a share of his own, and as editor of sub_
  // through his membership in the team.
  std::string team = InsertGroup(carl_, "team");
  AddMember(team, bob_);
  InsertUserShare(folder_, bob_, "viewer", ann_);
  InsertGroupShare(sub_, team, "editor", ann_);
  http::Response r = Run(&Handler::ListIncoming, {.user = bob_});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  boost::json::array listed = boost::json::parse(r.body).as_array();
  ASSERT_EQ(listed.size(), 2u);
  // "sub" before "work".
  const boost::json::object& viaGroup = listed[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : viaGroup) keys.emplace_back(kv.key());
  // The keys of an entry in their order. group_id is also there for a direct share, where it is
  // null, so a client can read it without first looking at via.
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "role", "shared_by", "via", "group_id"}));
  EXPECT_EQ(viaGroup.at("folder").at("id").as_string(), sub_);
  EXPECT_EQ(viaGroup.at("role").as_string(), "editor");
  // Compared as text, which fixes the owner's keys and their order and shows that nothing else
  // about the owner is sent.
  EXPECT_EQ(boost::json::serialize(viaGroup.at("shared_by")),
            R"({"id":")" + ann_ + R"(","email":"ann@example.com","name":"ann@example.com"})");
  EXPECT_EQ(viaGroup.at("via").as_string(), "group");
  EXPECT_EQ(viaGroup.at("group_id").as_string(), team);
  const boost::json::object& direct = listed[1].as_object();
  EXPECT_EQ(direct.at("folder").at("id").as_string(), folder_);
  EXPECT_EQ(direct.at("role").as_string(), "viewer");
  EXPECT_EQ(direct.at("via").as_string(), "user");
  EXPECT_TRUE(direct.at("group_id").is_null());

  // ann_ owns the folders, and her own are not incoming. carl_ created the team but is not added
  // to it as a member here, so its share does not reach him either.
  for (const std::string& user : {ann_, carl_}) {
    http::Response none = Run(&Handler::ListIncoming, {.user = user});
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
  }
  ExecOk("ALTER TABLE shares RENAME TO renamed_away");
  // The call sets no method, so the expected line begins with the default GET. A listing that
  // fails is a 500, not an empty list.
  fernlow::testing::ExpectReplyAndLine(
      *handler_, &Handler::ListIncoming, {.user = bob_, .route = "/api/shares/incoming"}, 500,
      Error("failed to list incoming shares"), "GET /api/shares/incoming: no such table: shares");
}

// Runs the refusals first and the successful calls after them, so the share still exists and is
// still a viewer share while the table is worked through.
TEST_F(ShareHandlerTest, UpdateAndDeleteReplies) {
  std::string share = InsertUserShare(folder_, bob_, "viewer", ann_);
  InsertUserShare(folder_, carl_, "editor", ann_);
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string user, id, body;
    int status;
    std::string reply;
  };
  const std::string editor = R"({"role":"editor"})";
  // The two forms tell the client different amounts. The shares form answers a caller who is not
  // the owner with 403 and names an invalid role; the permissions form answers both with 400 and
  // "operation failed". An unknown ID is a 400 in either form, and so is a body that cannot be
  // parsed, which keeps its own message.
  const Case cases[] = {
      {"shares update: bad body", &Handler::Update, ann_, share, "[", 400, Error("invalid request body")},
      {"shares update: editor", &Handler::Update, carl_, share, editor, 403,
       Error("forbidden: only owner can modify shares")},
      {"shares update: unknown", &Handler::Update, ann_, "nope", editor, 400, Error("operation failed")},
      {"shares update: invalid role", &Handler::Update, ann_, share, R"({"role":"admin"})", 400, Error("invalid role")},
      {"permissions update: invalid role", &Handler::UpdatePermission, ann_, share, R"({"role":"admin"})", 400,
       Error("operation failed")},
      {"shares delete: editor", &Handler::Delete, carl_, share, "", 403,
       Error("forbidden: only owner can remove shares")},
      {"shares delete: unknown", &Handler::Delete, ann_, "nope", "", 400, Error("operation failed")},
      {"permissions update: bad body", &Handler::UpdatePermission, ann_, share, "", 400, Error("invalid request body")},
      {"permissions update: editor", &Handler::UpdatePermission, carl_, share, editor, 400, Error("operation failed")},
      {"permissions update: unknown", &Handler::UpdatePermission, ann_, "nope", editor, 400, Error("operation failed")},
      {"permissions delete: editor", &Handler::DeletePermission, carl_, share, "", 400, Error("operation failed")},
      {"permissions delete: unknown", &Handler::DeletePermission, ann_, "nope", "", 400, Error("operation failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(c.endpoint, {.user = c.user, .id = c.id, .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // No refused call told anyone. This also leaves the notifier empty for the exact comparisons
  // that follow.
  EXPECT_TRUE(notifier_.Take().empty());

  // Both endpoints update the same share. The second call sets a role the share already has and
  // still answers 200 and sends a notice.
  for (Endpoint update : {&Handler::Update, &Handler::UpdatePermission}) {
    http::Response r = Run(update, {.user = ann_, .id = share, .body = editor});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(boost::json::parse(r.body).at("role").as_string(), "editor");
    EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{folder_, "share_updated", bob_, ann_}}));
  }
  // A second share in another folder, so that each delete endpoint has a row of its own to remove.
  std::string other = InsertUserShare(sub_, bob_, "viewer", ann_);
  for (auto [endpoint, id] : {std::pair{&Handler::Delete, share}, {&Handler::DeletePermission, other}}) {
    http::Response r = Run(endpoint, {.user = ann_, .id = id});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    // A 204 has no body, so no content type is set either.
    EXPECT_FALSE(r.headers.Has("Content-Type"));
  }
  // Both deletions are checked together, in the order they were made. Each notice names the user
  // who lost the share, so the service must know him although the row is removed.
  EXPECT_EQ(notifier_.Take(),
            (std::vector<Notice>{{folder_, "share_deleted", bob_, ann_}, {sub_, "share_deleted", bob_, ann_}}));
}

TEST_F(ShareHandlerTest, CreatePermission) {
  InsertUserShare(folder_, bob_, "editor", ann_);
  // An object left open, like the one in the shares refusals but with the permissions form's keys;
  // the rows close it.
  const std::string t = R"({"target_type":"folder","target_id":")" + folder_ + R"(",)";
  struct Case {
    const char* name;
    std::string user, body;
  };
  // Whichever of the three fields is missing, the reply is the same and lists all of them.
  const Case required[] = {
      {"no target_id", ann_, R"({"email":"carl@example.com","role":"viewer"})"},
      {"no email", ann_, t + R"("role":"viewer"})"},
      {"no role", ann_, t + R"("email":"carl@example.com"})"},
  };
  for (const Case& c : required) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::CreatePermission, {.user = c.user, .body = c.body});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Error("target_id, email, and role are required"));
  }
  // Failures that the shares form explains one by one all become "operation failed" in this form,
  // including the refusal of a caller who is not the owner.
  const Case failing[] = {
      {"editor", bob_, t + R"("email":"carl@example.com","role":"viewer"})"},
      {"unknown address", ann_, t + R"("email":"x@example.com","role":"viewer"})"},
      {"duplicate", ann_, t + R"("email":"bob@example.com","role":"viewer"})"},
      {"invalid role", ann_, t + R"("email":"carl@example.com","role":"admin"})"},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::CreatePermission, {.user = c.user, .body = c.body});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Error("operation failed"));
  }
  // A body that is not JSON keeps its own message, so it can be told apart from a missing field
  // and from a refused creation.
  EXPECT_EQ(Run(&Handler::CreatePermission, {.user = ann_, .body = "nope"}).body, Error("invalid request body"));
  EXPECT_TRUE(notifier_.Take().empty());

  // target_type chooses nothing: a user share is made whatever it says.
  http::Response r = Run(&Handler::CreatePermission, {.user = ann_,
                                                      .body = R"({"target_type":"group","target_id":")" + folder_ +
                                                              R"(","email":"carl@example.com","role":"viewer"})"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(r.body).at("user_id").as_string(), carl_);
  EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{folder_, "share_created", carl_, ann_}}));
}

// A role that cannot be resolved (the memberships it reads are gone) is
// answered as the refusal it stands in for, and its cause logged once.
TEST_F(ShareHandlerTest, AnUnresolvableRoleAnswersTheRefusalAndLogsTheCause) {
  // The share belongs to carl_, so bob_ has none of his own and resolving his role depends on the
  // group memberships.
  std::string share = InsertUserShare(folder_, carl_, "viewer", ann_);
  struct Case {
    Endpoint endpoint;
    Call call;
    int status;
    std::string body;
  };
  // Each row expects the status and text an ordinary refusal gets from that endpoint, so the
  // client cannot see that the role lookup failed. Only the logged line tells the two apart.
  const Case cases[] = {
      {&Handler::List,
       {.user = bob_, .query = "folder_id=" + folder_, .route = "/api/shares/"},
       403,
       Error("forbidden")},
      {&Handler::ListPermissions,
       {.user = bob_, .query = "target_id=" + folder_, .route = "/api/permissions/"},
       403,
       Error("forbidden")},
      {&Handler::Create,
       {.user = bob_,
        .body = R"({"folder_id":")" + folder_ + R"(","email":"carl@example.com","role":"viewer"})",
        .method = "POST",
        .route = "/api/shares/"},
       400,
       Error("only owner can manage shares")},
      {&Handler::Update,
       {.user = bob_, .id = share, .body = R"({"role":"editor"})", .method = "PUT", .route = "/api/shares/{id}"},
       403,
       Error("forbidden: only owner can modify shares")},
      {&Handler::Delete,
       {.user = bob_, .id = share, .method = "DELETE", .route = "/api/shares/{id}"},
       403,
       Error("forbidden: only owner can remove shares")},
      {&Handler::DeletePermission,
       {.user = bob_, .id = share, .method = "DELETE", .route = "/api/permissions/{id}"},
       400,
       Error("operation failed")},
  };
  // An empty table would simply mean that bob_ has no role, with no error to log. Renaming it
  // makes the query itself fail. It follows the insert above, so the share is in place first.
  ExecOk("ALTER TABLE group_members RENAME TO renamed_away");
  for (const Case& c : cases) {
    // The line is built from the call's own method and route, so a route with {id} is logged as
    // the pattern, not with the share's actual ID.
    fernlow::testing::ExpectReplyAndLine(*handler_, c.endpoint, c.call, c.status, c.body,
                                         c.call.method + " " + c.call.route + ": no such table: group_members");
  }
  // Still the one row from the start: the refused creation added none, and the refused deletions
  // removed none.
  EXPECT_EQ(ShareCount(), 1);
  EXPECT_TRUE(notifier_.Take().empty());
}

}  // namespace
}  // namespace fernlow::share
