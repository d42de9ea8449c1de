/*
 * Maps group requests onto the group service and turns its results into HTTP replies. A handler
 * that expects a body decodes it into local variables first and returns the decoder's reply at
 * once if that fails, so the service is not called for that request. Path parameters and the
 * caller's ID from auth::GetUserID then go to the service as arguments. Results come back as JSON
 * objects or lists, while deletions and member changes answer with no content or a small fixed
 * body.
 */
#include "group/handler.h"

#include <optional>
#include <string>
#include <vector>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::group {

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";

// The default 400 serves Create and Update, which act on client input; the two group listings pass
// 500, since they read no path parameter or body that could be at fault.
http::Response OperationFailed(int status = 400) { return http::ErrorJson(status, "operation failed"); }
http::Response GroupNotFound() { return http::ErrorJson(404, "group not found"); }
// The failing step's own text: a rule, the database's no-row or constraint
// message. ErrorJson escapes it.
http::Response Refused(const Error& e) { return http::ErrorJson(400, e.message); }
http::Response Ok(int status) { return http::LiteralReply(status, "application/json", R"({"ok":true})"); }

// The body of create and update.
struct GroupRequest {
  std::string name;
  std::string description;
  std::optional<std::string> parentID;
};

// The result is inverted: a value is the error reply to send, and nullopt means `request` is
// filled. `fields` is bound to the members of `request`, so both must stay alive until
// DecodeJsonBody returns.
std::optional<http::Response> DecodeGroupRequest(http::Request& req, GroupRequest& request) {
  JsonFields fields;
  fields.Text("name", request.name)
      .Text("description", request.description)
      .OptionalText("parent_id", request.parentID);
  return http::DecodeJsonBody(req, fields, kInvalidRequest);
}

}  // namespace

http::Response Handler::List(http::Request& /*req*/) {
  auto groups = service_.List();
  if (!groups) return OperationFailed(500);
  return http::ListReply(model::ToJsonList(*groups));
}

http::Response Handler::MyGroups(http::Request& req) {
  auto groups = service_.ListByUser(auth::GetUserID(req));
  if (!groups) return OperationFailed(500);
  return http::ListReply(model::ToJsonList(*groups));
}

http::Response Handler::Create(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  // The role is read from the account on every call, whatever the token says.
  if (!service_.IsAdministrator(userID)) return http::ErrorJson(403, "admin access required");
  // Decoded only after the role check, so a caller who is not an administrator gets 403 even when
  // the body is malformed.
  GroupRequest request;
  if (auto bad = DecodeGroupRequest(req, request)) return std::move(*bad);
  auto group = service_.Create(request.name, request.description, userID, request.parentID);
  if (!group) return OperationFailed();
  return http::JsonReply(model::ToJson(*group), 201);
}

http::Response Handler::Get(http::Request& req) {
  auto group = service_.GetByID(req.Param("id"));
  if (!group) return GroupNotFound();
  return http::JsonReply(model::ToJson(*group));
}

http::Response Handler::Update(http::Request& req) {
  GroupRequest request;
  if (auto bad = DecodeGroupRequest(req, request)) return std::move(*bad);
  auto group =
      service_.Update(req.Param("id"), request.name, request.description, auth::GetUserID(req), request.parentID);
  if (!group) return OperationFailed();
  return http::JsonReply(model::ToJson(*group));
}

http::Response Handler::Delete(http::Request& req) {
  if (auto st = service_.Delete(req.Param("id"), auth::GetUserID(req)); !st) return Refused(st.error());
  return http::NoContent();
}

http::Response Handler::ListMembers(http::Request& req) {
  // The members come with the group itself, so an unknown group answers 404 rather than an empty
  // list.
  auto group = service_.GetByID(req.Param("id"));
  if (!group) return GroupNotFound();
  return http::ListReply(model::ToJsonList(group->Members));
}

http::Response Handler::AddMember(http::Request& req) {
  std::string email, role;
  JsonFields fields;
  fields.Text("email", email).Text("role", role);
  if (auto bad = http::DecodeJsonBody(req, fields, kInvalidRequest)) return std::move(*bad);
  // Must run after decoding and before the service call: a body with "role":"" adds the user with
  // GroupRoleMember.
  if (role.empty()) role = model::GroupRoleMember;
  if (auto st = service_.AddMember(req.Param("id"), email, role, auth::GetUserID(req)); !st) {
    return Refused(st.error());
  }
  return Ok(201);
}

http::Response Handler::UpdateMemberRole(http::Request& req) {
  std::string role;
  JsonFields fields;
  fields.Text("role", role);
  if (auto bad = http::DecodeJsonBody(req, fields, kInvalidRequest)) return std::move(*bad);
  // There is no default here, unlike in AddMember: a role that IsGroupRole does not accept gets a
  // fixed 400 text, and the membership is left as it was.
  if (!model::IsGroupRole(role)) return http::ErrorJson(400, "invalid role");
  if (auto st = service_.UpdateMemberRole(req.Param("id"), req.Param("memberID"), role, auth::GetUserID(req)); !st) {
    return Refused(st.error());
  }
  return Ok(200);
}

http::Response Handler::RemoveMember(http::Request& req) {
  if (auto st = service_.RemoveMember(req.Param("id"), req.Param("memberID"), auth::GetUserID(req)); !st) {
    return Refused(st.error());
  }
  return http::NoContent();
}

}  // namespace fernlow::group
