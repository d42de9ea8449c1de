#include "share/handler.h"

#include <optional>
#include <string>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"
#include "model/json_list.h"
#include "model/share.h"

namespace fernlow::share {

namespace {

// email and targetEmail are two names for the same thing, the address to share with; email wins
// when both are filled.
struct CreateShareRequest {
  std::string folderID;
  std::string email;
  std::string targetEmail;
  std::string groupID;
  std::string role;
};

// target_type is part of the request's shape but chooses nothing: only
// users can be given a permission here.
struct CreatePermissionRequest {
  std::string targetType;
  // The ID of the folder to share, handed to the service as its folderID.
  std::string targetID;
  std::string email;
  std::string role;
};

// The body of both update endpoints, read through DecodeRole.
struct UpdateRoleRequest {
  std::string role;
};

constexpr std::string_view kOperationFailed = "operation failed";

// Each endpoint's table from a failure to its reply (and its one log line
// when the cause is the server's own). A role that could not be read
// answers as the refusal it stands in for.

// A listing: no role on the folder is 403, whatever else failed 500.
http::FailureReplies ListingFailures(std::string_view failed) {
  return http::FailureReplies(
      {
          {ErrorKind::Forbidden, 403, "forbidden"},
          http::StageRule(ShareStage::RoleCheck, ErrorKind::Internal, 403, "forbidden"),
      },
      {ErrorKind::Internal, 500, failed});
}

// A change of /api/shares only the owner may make: his refusal is 403, a
// role outside the vocabulary "invalid role", whatever else failed 400
// "operation failed".
http::FailureReplies OwnerChangeFailures(std::string_view refusal) {
  return http::FailureReplies(
      {
          {ErrorKind::Forbidden, 403, refusal},
          http::StageRule(ShareStage::RoleCheck, ErrorKind::Internal, 403, refusal),
          {ErrorKind::Invalid, 400, "invalid role"},
      },
      {ErrorKind::Internal, 400, kOperationFailed});
}

const http::FailureReplies kListSharesFailures = ListingFailures("failed to list shares");
const http::FailureReplies kListPermissionsFailures = ListingFailures("failed to list permissions");
const http::FailureReplies kUpdateShareFailures = OwnerChangeFailures("forbidden: only owner can modify shares");
const http::FailureReplies kDeleteShareFailures = OwnerChangeFailures("forbidden: only owner can remove shares");
// The caller's own fault goes to him as the service words it, escaped as
// JSON; a failure of the server's own is his only as its name (the cause
// goes to the log).
const http::FailureReplies kCreateShareFailures(
    {
        http::StageRule(ShareStage::RoleCheck, ErrorKind::Internal, 400, "only owner can manage shares"),
        {ErrorKind::Forbidden, 400, "{}"},
        {ErrorKind::NotFound, 400, "{}"},
        {ErrorKind::Invalid, 400, "{}"},
        {ErrorKind::Conflict, 400, "{}"},
    },
    {ErrorKind::Internal, 500, "failed to create share"});
const http::FailureReplies kListIncomingFailures({}, {ErrorKind::Internal, 500, "failed to list incoming shares"});
// The permission form answers every failure of a change alike.
const http::FailureReplies kPermissionChangeFailures({}, {ErrorKind::Internal, 400, kOperationFailed});

// Returns the finished error reply when the body cannot be decoded, and nothing when `request` is
// ready to use.
std::optional<http::Response> DecodeRole(http::Request& req, UpdateRoleRequest& request) {
  JsonFields fields;
  fields.Text("role", request.role);
  return http::DecodeJsonBody(req, fields);
}

}  // namespace

http::Response Handler::List(http::Request& req) {
  std::string folderID = req.Query("folder_id");
  if (folderID.empty()) return http::ErrorJson(400, "folder_id is required");
  auto shares = service_.ListByFolder(folderID, auth::GetUserID(req));
  if (!shares) return kListSharesFailures.Reply(req, shares.error());
  return http::JsonTextReply(model::WriteJsonList(*shares));
}

http::Response Handler::ListIncoming(http::Request& req) {
  auto incoming = service_.ListIncoming(auth::GetUserID(req));
  if (!incoming) return kListIncomingFailures.Reply(req, incoming.error());
  return http::ListTextReply(model::WriteJsonList(*incoming));
}

http::Response Handler::Create(http::Request& req) {
  CreateShareRequest request;
  JsonFields fields;
  fields.Text("folder_id", request.folderID)
      .Text("email", request.email)
      .Text("target_email", request.targetEmail)
      .Text("group_id", request.groupID)
      .Text("role", request.role);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  const std::string& email = request.email.empty() ? request.targetEmail : request.email;
  if (email.empty() && request.groupID.empty()) return http::ErrorJson(400, "email or group_id is required");
  std::string caller = auth::GetUserID(req);
  std::optional<model::Role> role = model::FromText<model::Role>(request.role);
  // A group named alongside an address wins.
  auto share = request.groupID.empty() ? service_.Create(request.folderID, email, role, caller)
                                       : service_.CreateGroupShare(request.folderID, request.groupID, role, caller);
  if (!share) return kCreateShareFailures.Reply(req, share.error());
  return http::JsonReply(model::ToJson(*share), 201);
}

http::Response Handler::Update(http::Request& req) {
  UpdateRoleRequest request;
  if (auto bad = DecodeRole(req, request)) return std::move(*bad);
  auto share = service_.Update(req.Param("id"), model::FromText<model::Role>(request.role), auth::GetUserID(req));
  if (!share) return kUpdateShareFailures.Reply(req, share.error());
  return http::JsonReply(model::ToJson(*share));
}

http::Response Handler::Delete(http::Request& req) {
  auto removed = service_.Delete(req.Param("id"), auth::GetUserID(req));
  if (!removed) return kDeleteShareFailures.Reply(req, removed.error());
  return http::NoContent();
}

http::Response Handler::ListPermissions(http::Request& req) {
  std::string folderID = req.Query("target_id");
  if (folderID.empty()) return http::ErrorJson(400, "target_id is required");
  auto shares = service_.ListByFolder(folderID, auth::GetUserID(req));
  if (!shares) return kListPermissionsFailures.Reply(req, shares.error());
  // This form writes an empty listing as the literal [] rather than null.
  return http::ListTextReply(model::WriteJsonList(*shares));
}

http::Response Handler::CreatePermission(http::Request& req) {
  CreatePermissionRequest request;
  JsonFields fields;
  fields.Text("target_type", request.targetType)
      .Text("target_id", request.targetID)
      .Text("email", request.email)
      .Text("role", request.role);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (request.targetID.empty() || request.email.empty() || request.role.empty())
    return http::ErrorJson(400, "target_id, email, and role are required");
  auto share = service_.Create(request.targetID, request.email, model::FromText<model::Role>(request.role),
                               auth::GetUserID(req));
  if (!share) return kPermissionChangeFailures.Reply(req, share.error());
  return http::JsonReply(model::ToJson(*share), 201);
}

http::Response Handler::UpdatePermission(http::Request& req) {
  UpdateRoleRequest request;
  if (auto bad = DecodeRole(req, request)) return std::move(*bad);
  auto share = service_.Update(req.Param("id"), model::FromText<model::Role>(request.role), auth::GetUserID(req));
  if (!share) return kPermissionChangeFailures.Reply(req, share.error());
  return http::JsonReply(model::ToJson(*share));
}

http::Response Handler::DeletePermission(http::Request& req) {
  if (auto removed = service_.Delete(req.Param("id"), auth::GetUserID(req)); !removed) {
    return kPermissionChangeFailures.Reply(req, removed.error());
  }
  return http::NoContent();
}

}  // namespace fernlow::share
