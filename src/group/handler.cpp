/*
 * Turns HTTP requests on groups into calls of the group service, and the results into JSON
 * replies. A method takes the caller's ID from the request and the group and member IDs from the
 * path, and decodes the body where the endpoint has one. Success is answered with a group, a list,
 * a fixed ok body or no content; a service error goes to the endpoint's reply table, which picks
 * status and text. Permission rules stay in the service, though Create has to ask for the
 * administrator check itself, because the service's own Create does not make it.
 */
#include "group/handler.h"

#include <optional>
#include <string>
#include <vector>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::group {

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";

// Being constexpr, this text exists before the tables below are built during static
// initialisation, which is when they take it.
constexpr std::string_view kOperationFailed = "operation failed";

// Each endpoint's table from a failure to its reply (and its one log line
// when the cause is the server's own). Listings answer 500, create and
// update 400, whatever failed; a group that cannot be read is "not found".
const http::FailureReplies kListFailures({}, {ErrorKind::Internal, 500, kOperationFailed});
// Shared by Create and Update. A parent the caller does not manage and a failed database write
// both come back as 400 "operation failed", so the client cannot tell them apart.
const http::FailureReplies kChangeFailures({}, {ErrorKind::Internal, 400, kOperationFailed});
const http::FailureReplies kReadFailures({}, {ErrorKind::Internal, 404, "group not found"});
// The role is read from the account on every call, whatever the token says.
const http::FailureReplies kAdministratorOnly({}, {ErrorKind::Forbidden, 403, "admin access required"});
// Delete and the member operations answer with the failing step's own text
// (a rule, the database's no-row or constraint message), escaped as JSON;
// a read that failed where the service would refuse answers that refusal.
const http::FailureReplies kDeleteFailures({}, {ErrorKind::Internal, 400, "{}"});
// The stage rules apply to errors marked with AtStage, that is, to reads that broke at that step.
// Their texts repeat the service's refusals word for word; if one side is reworded alone, the
// client sees a different text for a broken read than for a refusal.
const http::FailureReplies kAddMemberFailures(
    {
        http::StageRule(GroupStage::ManagerCheck, ErrorKind::Internal, 400,
                        "only group owner or admin can add members"),
        http::StageRule(GroupStage::MemberLookup, ErrorKind::Internal, 400, "user not found"),
    },
    {ErrorKind::Internal, 400, "{}"});
const http::FailureReplies kRemoveMemberFailures({http::StageRule(GroupStage::ManagerCheck, ErrorKind::Internal, 400,
                                                                  "only group owner or admin can remove members")},
                                                 {ErrorKind::Internal, 400, "{}"});
const http::FailureReplies kMemberRoleFailures({http::StageRule(GroupStage::ManagerCheck, ErrorKind::Internal, 400,
                                                                "only group owner or admin can update member roles")},
                                               {ErrorKind::Internal, 400, "{}"});

http::Response Ok(int status) { return http::LiteralReply(status, "application/json", R"({"ok":true})"); }

// The body of create and update.
struct GroupRequest {
  std::string name;
  std::string description;
  // Absent means no parent. On update that clears the current one, so a client that wants to keep
  // the parent has to send its ID again.
  std::optional<std::string> parentID;
};

// Returns nothing once `request` is filled; otherwise the result is the finished reply, and the
// caller must send it without going on to the service.
std::optional<http::Response> DecodeGroupRequest(http::Request& req, GroupRequest& request) {
  JsonFields fields;
  fields.Text("name", request.name)
      .Text("description", request.description)
      .OptionalText("parent_id", request.parentID);
  return http::DecodeJsonBody(req, fields, kInvalidRequest);
}

}  // namespace

http::Response Handler::List(http::Request& req) {
  auto groups = service_.List();
  if (!groups) return kListFailures.Reply(req, groups.error());
  return http::ListTextReply(model::WriteJsonList(*groups));
}

http::Response Handler::MyGroups(http::Request& req) {
  // Lists direct memberships: a member of a child group does not see the parent group here unless
  // it belongs to that one too.
  auto groups = service_.ListByUser(auth::GetUserID(req));
  if (!groups) return kListFailures.Reply(req, groups.error());
  return http::ListTextReply(model::WriteJsonList(*groups));
}

http::Response Handler::Create(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  // Comes before decoding, so a caller who is not an administrator is refused with 403 even when
  // the body is malformed.
  if (auto admin = service_.CheckAdministrator(userID); !admin) return kAdministratorOnly.Reply(req, admin.error());
  GroupRequest request;
  if (auto bad = DecodeGroupRequest(req, request)) return std::move(*bad);
  auto group = service_.Create(request.name, request.description, userID, request.parentID);
  if (!group) return kChangeFailures.Reply(req, group.error());
  return http::JsonReply(model::ToJson(*group), 201);
}

http::Response Handler::Get(http::Request& req) {
  auto group = service_.GetByID(req.Param("id"));
  if (!group) return kReadFailures.Reply(req, group.error());
  return http::JsonReply(model::ToJson(*group));
}

http::Response Handler::Update(http::Request& req) {
  GroupRequest request;
  if (auto bad = DecodeGroupRequest(req, request)) return std::move(*bad);
  auto group =
      service_.Update(req.Param("id"), request.name, request.description, auth::GetUserID(req), request.parentID);
  if (!group) return kChangeFailures.Reply(req, group.error());
  return http::JsonReply(model::ToJson(*group));
}

http::Response Handler::Delete(http::Request& req) {
  if (auto st = service_.Delete(req.Param("id"), auth::GetUserID(req)); !st) {
    return kDeleteFailures.Reply(req, st.error());
  }
  return http::NoContent();
}

http::Response Handler::ListMembers(http::Request& req) {
  // Loads the whole group although only the members are sent: this way an unknown ID gives 404
  // "group not found" instead of an empty list.
  auto group = service_.GetByID(req.Param("id"));
  if (!group) return kReadFailures.Reply(req, group.error());
  return http::ListTextReply(model::WriteJsonList(group->Members));
}

http::Response Handler::AddMember(http::Request& req) {
  std::string email, role;
  JsonFields fields;
  fields.Text("email", email).Text("role", role);
  if (auto bad = http::DecodeJsonBody(req, fields, kInvalidRequest)) return std::move(*bad);
  // An empty role means Member. A text outside the vocabulary, say "boss", becomes nullopt and is
  // passed on, so the service can report a missing group, a caller without rights or an unknown
  // user before it refuses the role.
  std::optional<model::GroupRole> groupRole =
      role.empty() ? model::GroupRole::Member : model::FromText<model::GroupRole>(role);
  if (auto st = service_.AddMember(req.Param("id"), email, groupRole, auth::GetUserID(req)); !st) {
    return kAddMemberFailures.Reply(req, st.error());
  }
  return Ok(201);
}

http::Response Handler::UpdateMemberRole(http::Request& req) {
  std::string role;
  JsonFields fields;
  fields.Text("role", role);
  if (auto bad = http::DecodeJsonBody(req, fields, kInvalidRequest)) return std::move(*bad);
  std::optional<model::GroupRole> groupRole = model::FromText<model::GroupRole>(role);
  // Unlike in AddMember, an unknown role is refused before the service is called, so this reply
  // comes first even if the group does not exist or the caller does not manage it.
  if (!groupRole) return http::ErrorJson(400, "invalid role");
  if (auto st = service_.UpdateMemberRole(req.Param("id"), req.Param("memberID"), *groupRole, auth::GetUserID(req));
      !st) {
    return kMemberRoleFailures.Reply(req, st.error());
  }
  return Ok(200);
}

http::Response Handler::RemoveMember(http::Request& req) {
  // Removing a user who is not a member succeeds too and ends in the same no-content reply.
  if (auto st = service_.RemoveMember(req.Param("id"), req.Param("memberID"), auth::GetUserID(req)); !st) {
    return kRemoveMemberFailures.Reply(req, st.error());
  }
  return http::NoContent();
}

}  // namespace fernlow::group
