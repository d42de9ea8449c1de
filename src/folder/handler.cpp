#include "folder/handler.h"

#include <optional>
#include <string>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::folder {

namespace {

// The role checks the handler makes before it asks the service.
http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }

// The replies the service's failures get, by endpoint. The changes share
// one refusal whatever stopped them (a full disk or database is the
// server's failure instead: 507).
const http::FailureReplies kListFailed({}, {ErrorKind::Internal, 500, "failed to list folders"});
const http::FailureReplies kListSpacesFailed({}, {ErrorKind::Internal, 500, "failed to list spaces"});
// A tree the user may not view is refused as one that is not there would
// be: no role on what does not exist.
const http::FailureReplies kTreeFailed({{ErrorKind::Forbidden, 403, "forbidden"}},
                                       {ErrorKind::NotFound, 404, "folder not found"});
const http::FailureReplies kChangeFailed({}, {ErrorKind::Internal, 400, "operation failed"});
const http::FailureReplies kDeleteFailed(
    {
        // Another deletion took it first.
        {ErrorKind::NotFound, 404, "folder not found"},
    },
    {ErrorKind::Internal, 500, "failed to delete folder", 0, "delete folder error"});

struct SpaceRequest {
  std::string name;
  std::string spaceType;
  bool restricted = false;
};

// Shared by space creation and update so both read the same field names. The request is filled
// only when the body is decoded, so it must outlive that call.
void BindSpaceRequest(JsonFields& fields, SpaceRequest& request) {
  fields.Text("name", request.name).Text("space_type", request.spaceType).Boolean("restricted", request.restricted);
}

}  // namespace

http::Response Handler::List(http::Request& req) {
  std::optional<std::string> parentID;
  if (std::string parent = req.Query("parent_id"); !parent.empty()) parentID = std::move(parent);
  auto folders = service_.List(parentID, auth::GetUserID(req));
  if (!folders) return kListFailed.Reply(req, folders.error());
  return http::ListTextReply(model::WriteJsonList(*folders));
}

http::Response Handler::Create(http::Request& req) {
  std::string name;
  std::optional<std::string> parentID, spaceID;
  JsonFields fields;
  fields.Text("name", name).OptionalText("parent_id", parentID).OptionalText("space_id", spaceID);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  std::string userID = auth::GetUserID(req);
  if (parentID && !service_.HasPermission(*parentID, userID, model::Role::Editor)) return Forbidden();
  // Placing a folder in a space is writing to that space.
  if (spaceID && !service_.HasPermission(*spaceID, userID, model::Role::Editor)) return Forbidden();
  auto folder = service_.Create(name, userID, parentID, spaceID);
  if (!folder) return kChangeFailed.Reply(req, folder.error());
  return http::JsonReply(model::ToJson(*folder), 201);
}

http::Response Handler::GetTree(http::Request& req) {
  // The service resolves the folder with its subtree, in one walk.
  auto tree = service_.GetTree(req.Param("id"), auth::GetUserID(req));
  if (!tree) return kTreeFailed.Reply(req, tree.error());
  return http::JsonTextReply(model::WriteTreeJson(*tree));
}

http::Response Handler::Update(http::Request& req) {
  std::string id(req.Param("id"));
  std::string userID = auth::GetUserID(req);
  if (!service_.HasPermission(id, userID, model::Role::Editor)) return Forbidden();
  std::optional<std::string> name, parentID;
  JsonFields fields;
  fields.OptionalText("name", name).OptionalText("parent_id", parentID);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (parentID) {
    // A move takes the folder's role from its new place: only its owner may
    // move it, or an editor by inheritance would make himself its owner.
    if (!service_.HasPermission(id, userID, model::Role::Owner)) return Forbidden();
    if (!service_.HasPermission(*parentID, userID, model::Role::Editor)) return Forbidden();
  }
  auto folder = service_.Update(id, name, parentID, auth::GetActor(req));
  if (!folder) return kChangeFailed.Reply(req, folder.error());
  return http::JsonReply(model::ToJson(*folder));
}

http::Response Handler::Delete(http::Request& req) {
  std::string id(req.Param("id"));
  std::string userID = auth::GetUserID(req);
  if (!service_.HasPermission(id, userID, model::Role::Owner)) return Forbidden();
  if (auto st = service_.Delete(id, auth::GetActor(req)); !st) return kDeleteFailed.Reply(req, st.error());
  return http::NoContent();
}

http::Response Handler::ListSpaces(http::Request& req) {
  auto spaces = service_.ListSpaces(auth::GetUserID(req));
  if (!spaces) return kListSpacesFailed.Reply(req, spaces.error());
  return http::ListTextReply(model::WriteJsonList(*spaces));
}

http::Response Handler::CreateSpace(http::Request& req) {
  SpaceRequest request;
  JsonFields fields;
  BindSpaceRequest(fields, request);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (request.name.empty() || request.spaceType.empty()) {
    return http::ErrorJson(400, "name and space_type are required");
  }
  auto space = service_.CreateSpace(request.name, auth::GetUserID(req),
                                    model::FromText<model::SpaceType>(request.spaceType), request.restricted);
  if (!space) return kChangeFailed.Reply(req, space.error());
  return http::JsonReply(model::ToJson(*space), 201);
}

http::Response Handler::UpdateSpace(http::Request& req) {
  SpaceRequest request;
  JsonFields fields;
  BindSpaceRequest(fields, request);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  auto space = service_.UpdateSpace(req.Param("id"), request.name, model::FromText<model::SpaceType>(request.spaceType),
                                    request.restricted, auth::GetUserID(req));
  if (!space) return kChangeFailed.Reply(req, space.error());
  return http::JsonReply(model::ToJson(*space));
}

http::Response Handler::DeleteSpace(http::Request& req) {
  if (auto st = service_.DeleteSpace(req.Param("id"), auth::GetActor(req)); !st) {
    return kChangeFailed.Reply(req, st.error());
  }
  return http::NoContent();
}

}  // namespace fernlow::folder
