#include "file/handler.h"

#include <memory>
#include <string>
#include <utility>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "file/content_type.h"
#include "http/content_disposition.h"
#include "http/content_reply.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::file {

namespace {

// The role check the handler makes before it asks the service.
http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }

// The replies the service's failures get, by endpoint. The file's read
// failing for any reason counts as its absence, as in the other endpoints
// that look a file up: the caller learns nothing more (the log does).
const http::FailureReplies kFileLookupFailed({}, {ErrorKind::NotFound, 404, "file not found"});
const http::FailureReplies kListFailed({}, {ErrorKind::Internal, 500, "failed to list files", 0, "list files error"});
const http::FailureReplies kRenameFailed({{ErrorKind::Invalid, 400, "invalid file name"}},
                                         {ErrorKind::Internal, 500, "failed to rename file", 0, "rename file error"});
const http::FailureReplies kContentFailed({}, {ErrorKind::Internal, 500, "failed to read file content", 0,
                                               "read file content error"});
const http::FailureReplies kVersionsFailed({}, {ErrorKind::Internal, 500, "failed to list versions", 0,
                                                "list versions error"});
// Without the row, without its content: no such version.
const http::FailureReplies kVersionContentFailed({}, {ErrorKind::NotFound, 404, "version not found"});

// The header fields of a stored content served as the file `name`: the
// media type of the name, which the uploader chose, so the browser is told
// not to guess another one and to run whatever it renders in a sandbox;
// and the name to save it under.
http::Headers ContentFields(std::string_view name) {
  http::Headers fields;
  fields.Set("Content-Type", ContentTypeForName(name));
  fields.Set("X-Content-Type-Options", "nosniff");
  fields.Set("Content-Security-Policy", "sandbox");
  fields.Set("Content-Disposition", http::AttachmentDisposition(name));
  return fields;
}

}  // namespace

http::Response Handler::List(http::Request& req) {
  std::string folderID = req.Query("folder_id");
  if (folderID.empty()) return http::ErrorJson(400, "folder_id is required");
  if (!service_.HasFolderAccess(folderID, auth::GetUserID(req))) return Forbidden();
  auto files = service_.ListByFolder(folderID);
  if (!files) return kListFailed.Reply(req, files.error());
  return http::JsonTextReply(model::WriteJsonList(*files));
}

http::Response Handler::Update(http::Request& req) {
  auto file = service_.GetFile(req.Param("id"));
  if (!file) return kFileLookupFailed.Reply(req, file.error());
  const std::string userID = auth::GetUserID(req);
  if (!service_.HasFolderPermission(file->FolderID, userID, model::Role::Editor)) return Forbidden();
  // folder_id is read and not used: a rename never moves a file to another
  // folder.
  std::string name, folderID;
  JsonFields fields;
  fields.Text("name", name).Text("folder_id", folderID);
  if (auto bad = http::DecodeJsonBody(req, fields, "invalid request")) return std::move(*bad);
  if (name.empty()) return http::ErrorJson(400, "name is required");
  auto renamed = service_.RenameFile(file->ID, name, auth::GetActor(req));
  if (!renamed) return kRenameFailed.Reply(req, renamed.error());
  return http::JsonReply(model::ToJson(*renamed));
}

http::Response Handler::GetContent(http::Request& req) {
  auto file = service_.GetFile(req.Param("id"));
  if (!file) return kFileLookupFailed.Reply(req, file.error());
  if (!service_.HasFolderAccess(file->FolderID, auth::GetUserID(req))) return Forbidden();
  auto content = service_.GetContent(file->Hash);
  auto reply = http::ServeContent(req, *content, file->Hash, ContentFields(file->Name));
  if (!reply) return kContentFailed.Reply(req, reply.error());
  return std::move(*reply);
}

http::Response Handler::ListVersions(http::Request& req) {
  auto file = service_.GetFile(req.Param("id"));
  if (!file) return kFileLookupFailed.Reply(req, file.error());
  if (!service_.HasFolderAccess(file->FolderID, auth::GetUserID(req))) return Forbidden();
  auto versions = service_.ListVersions(file->ID);
  if (!versions) return kVersionsFailed.Reply(req, versions.error());
  return http::JsonTextReply(model::WriteJsonList(*versions));
}

http::Response Handler::GetVersionContent(http::Request& req) {
  // A malformed number is the request's fault whether or not the file exists.
  auto number = ParseInt(req.Param("version"));
  if (!number) return http::ErrorJson(400, "invalid version number");
  auto file = service_.GetFile(req.Param("id"));
  if (!file) return kFileLookupFailed.Reply(req, file.error());
  if (!service_.HasFolderAccess(file->FolderID, auth::GetUserID(req))) return Forbidden();
  auto version = service_.GetVersionContent(file->ID, *number);
  if (!version) return kVersionContentFailed.Reply(req, version.error());
  // Served under the current name: versions keep contents, not names.
  http::Headers fields = ContentFields(file->Name);
  fields.Set("X-Version", std::to_string(version->Version.Version));
  auto reply = http::ServeContent(req, *version->Content, version->Version.Hash, fields);
  if (!reply) return kVersionContentFailed.Reply(req, reply.error());
  return std::move(*reply);
}

}  // namespace fernlow::file
