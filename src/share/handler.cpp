/*
 * Turns share requests into service calls and the results into HTTP replies. Each method checks
 * the little it needs from the query or body, takes the caller's ID from the request and passes
 * both to the service, which applies the owner rule for changes. The two listings are different:
 * the service does not check access there, so the handler must ask HasAnyRole first. The share and
 * permission forms act on the same shares and differ in their field names, required fields and how
 * much of a failure they reveal.
 */
#include "share/handler.h"

#include <optional>
#include <string>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/json_body.h"
#include "http/reply.h"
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

http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }
// One fixed text for failures whose cause is not passed on to the client.
http::Response OperationFailed() { return http::ErrorJson(400, "operation failed"); }

// Returns the finished error reply when the body cannot be decoded, and nothing when `request` is
// ready to use.
std::optional<http::Response> DecodeRole(http::Request& req, UpdateRoleRequest& request) {
  JsonFields fields;
  fields.Text("role", request.role);
  return http::DecodeJsonBody(req, fields);
}

}  // namespace

// The role test must come before ListByFolder, which hands out the shares without knowing who
// asks. Any role is enough, so a viewer may list too.
http::Response Handler::List(http::Request& req) {
  std::string folderID = req.Query("folder_id");
  if (folderID.empty()) return http::ErrorJson(400, "folder_id is required");
  if (!service_.HasAnyRole(folderID, auth::GetUserID(req))) return Forbidden();
  auto shares = service_.ListByFolder(folderID);
  if (!shares) return http::ErrorJson(500, "failed to list shares");
  // A folder without shares gives null here, unlike ListPermissions.
  return http::JsonReply(model::ToJsonList(*shares));
}

// Checks only that some target is named. The folder ID and role go to the service as received, and
// its error text comes back with status 400, even when the caller is not the owner.
http::Response Handler::Create(http::Request& req) {
  CreateShareRequest request;
  JsonFields fields;
  fields.Text("folder_id", request.folderID)
      .Text("email", request.email)
      .Text("target_email", request.targetEmail)
      .Text("group_id", request.groupID)
      .Text("role", request.role);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  // A reference into `request`, not a copy. With email "" and target_email "x", it names
  // target_email.
  const std::string& email = request.email.empty() ? request.targetEmail : request.email;
  if (email.empty() && request.groupID.empty()) return http::ErrorJson(400, "email or group_id is required");
  std::string caller = auth::GetUserID(req);
  // A group named alongside an address wins.
  auto share = request.groupID.empty()
                   ? service_.Create(request.folderID, email, request.role, caller)
                   : service_.CreateGroupShare(request.folderID, request.groupID, request.role, caller);
  // The reason goes to the client as it is; ErrorJson escapes it.
  if (!share) return http::ErrorJson(400, share.error().message);
  return http::JsonReply(model::ToJson(*share), 201);
}

// A non-owner gets 403, recognised by the error's kind; other service failures, such as a share
// that cannot be read, get the plain 400.
http::Response Handler::Update(http::Request& req) {
  UpdateRoleRequest request;
  if (auto bad = DecodeRole(req, request)) return std::move(*bad);
  auto share = service_.Update(req.Param("id"), request.role, auth::GetUserID(req));
  if (!share) {
    if (share.error().IsForbidden()) return http::ErrorJson(403, "forbidden: only owner can modify shares");
    return OperationFailed();
  }
  return http::JsonReply(model::ToJson(*share));
}

// Chooses between 403 and 400 as Update does; success has no body.
http::Response Handler::Delete(http::Request& req) {
  auto removed = service_.Delete(req.Param("id"), auth::GetUserID(req));
  if (!removed) {
    if (removed.error().IsForbidden()) return http::ErrorJson(403, "forbidden: only owner can remove shares");
    return OperationFailed();
  }
  return http::NoContent();
}

// The same steps as List, with the folder ID taken from target_id.
http::Response Handler::ListPermissions(http::Request& req) {
  std::string folderID = req.Query("target_id");
  if (folderID.empty()) return http::ErrorJson(400, "target_id is required");
  if (!service_.HasAnyRole(folderID, auth::GetUserID(req))) return Forbidden();
  auto shares = service_.ListByFolder(folderID);
  if (!shares) return http::ErrorJson(500, "failed to list permissions");
  // This form writes an empty listing as the literal [] rather than null.
  return http::ListReply(model::ToJsonList(*shares));
}

http::Response Handler::CreatePermission(http::Request& req) {
  CreatePermissionRequest request;
  JsonFields fields;
  fields.Text("target_type", request.targetType)
      .Text("target_id", request.targetID)
      .Text("email", request.email)
      .Text("role", request.role);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  // Unlike Create, this form also insists on a role and a folder ID before it asks the service.
  // targetType is not required.
  if (request.targetID.empty() || request.email.empty() || request.role.empty())
    return http::ErrorJson(400, "target_id, email, and role are required");
  auto share = service_.Create(request.targetID, request.email, request.role, auth::GetUserID(req));
  // The service's reason is dropped here, so a caller who is not the owner also sees 400 and not
  // 403.
  if (!share) return OperationFailed();
  return http::JsonReply(model::ToJson(*share), 201);
}

// Makes the same service call as Update but does not look at the error's kind.
http::Response Handler::UpdatePermission(http::Request& req) {
  UpdateRoleRequest request;
  if (auto bad = DecodeRole(req, request)) return std::move(*bad);
  auto share = service_.Update(req.Param("id"), request.role, auth::GetUserID(req));
  if (!share) return OperationFailed();
  return http::JsonReply(model::ToJson(*share));
}

// A refused caller and a failed removal look alike to the client: both are 400.
http::Response Handler::DeletePermission(http::Request& req) {
  if (!service_.Delete(req.Param("id"), auth::GetUserID(req))) return OperationFailed();
  return http::NoContent();
}

}  // namespace fernlow::share
