#include "sync/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/token_middleware.h"
#include "base/log.h"
#include "base/parse_int.h"
#include "base/text.h"
#include "http/json_body.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"
#include "sync/write_failure_reply.h"

namespace fernlow::sync {

namespace {

http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }

// {complete, missing_chunks, received, total_chunks, upload_id}
http::Response ProgressReply(const ChunkedUploadState& s) {
  boost::json::array missing;
  int64_t received = 0;
  for (size_t i = 0; i < s.Received.Size(); ++i) {
    if (s.Received[i]) ++received;
    else missing.emplace_back(static_cast<int64_t>(i));
  }
  boost::json::object o;
  o["complete"] = missing.empty();
  o["missing_chunks"] = missing.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(missing));
  o["received"] = received;
  o["total_chunks"] = s.TotalChunks;
  o["upload_id"] = s.UploadID;
  return http::JsonReply(o);
}

// {complete (chunked uploads only), conflict (only when true), file}.
// Another creation of the path came first when `conflict` is there: the
// content is kept as a conflict copy, which `file` then describes.
http::Response CompletionReply(const CompletedUpload& completed, bool chunked) {
  boost::json::object reply;
  if (chunked) reply["complete"] = true;
  if (completed.ConflictCopy) reply["conflict"] = true;
  reply["file"] = model::ToJson(completed.File);
  return http::JsonReply(reply);
}

}  // namespace

http::Response Handler::UploadInit(http::Request& req) {
  UploadInitRequest request;
  JsonFields fields;
  BindUploadInitRequest(fields, request);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (request.Size < 0) return http::ErrorJson(400, "invalid size");
  std::string userID = auth::GetUserID(req);
  // An empty folder has no role to check; InitUpload refuses it.
  if (!request.FolderID.empty() && !service_.HasFolderPermission(request.FolderID, userID, model::RoleEditor))
    return Forbidden();
  auto init = service_.InitUpload(userID, request);
  if (!init) {
    if (init.error().IsTooMany()) return http::ErrorJson(429, "too many uploads in progress");
    // Another user sends this path's content right now; his upload stands.
    if (init.error().IsConflict()) return http::ErrorJson(409, "upload in progress");
    Logf("upload init error: {}", init.error().message);
    return WriteFailureReply(init.error(), "upload initialization failed");
  }
  const UploadInitResponse& r = init->Response;
  boost::json::object o;
  if (r.ChunkSize > 0) o["chunk_size"] = r.ChunkSize;
  if (init->File) o["file"] = model::ToJson(*init->File);
  o["status"] = r.Status;
  if (r.ChunkSize > 0) o["total_chunks"] = r.TotalChunks;
  if (!r.UploadID.empty()) o["upload_id"] = r.UploadID;
  return http::JsonReply(o);
}

http::Response Handler::UploadChunk(http::Request& req) {
  http::MultipartOptions options;
  options.spillDir = chunks_.TempBase();
  // A chunk's bytes are renamed into the upload's staging as they lie on
  // disk; the running hash of the whole content is taken later, in order.
  options.moveOnly = [&req](const http::MultipartForm& soFar) {
    return soFar.HasValue("chunk_index") || !req.Query("chunk_index").empty();
  };
  auto form = req.body ? http::ParseMultipartForm(*req.body, req.headers.Get("Content-Type"), options)
                       : Result<http::MultipartForm>(Fail(InvalidError("no body")));
  if (!form) {
    if (!form.error().IsNoSpace()) return http::ErrorJson(400, "invalid multipart form");
    Logf("receive upload body: {}", form.error().message);
    return http::FailureReply(form.error(), 500, "failed to receive chunk");
  }
  // Form fields win over the query string.
  auto field = [&](std::string_view name) {
    return form->HasValue(name) ? std::string(form->Value(name)) : req.Query(name);
  };
  std::string uploadID = field("upload_id");
  std::string chunkIndex = field("chunk_index");
  if (uploadID.empty()) return http::ErrorJson(400, "upload_id is required");
  http::FormFile* data = form->File("data");
  if (!data) return http::ErrorJson(400, "file data is required");
  std::string userID = auth::GetUserID(req);

  if (chunkIndex.empty()) {
    // The whole content in one request.
    auto id = ParseUploadId(uploadID);
    if (!id) return http::ErrorJson(400, "invalid upload_id");
    if (!service_.HasFolderPermission(id->FolderID, userID, model::RoleEditor)) return Forbidden();
    Result<CompletedUpload> completed = [&]() -> Result<CompletedUpload> {
      if (!data->InMemory())
        return service_.CompleteSentUpload(
            *id, userID, storage::StagedFile{data->tempPath, data->sha256, static_cast<int64_t>(data->size)});
      StringByteSource content(std::move(data->memory));
      return service_.CompleteSentUpload(*id, userID, content);
    }();
    if (!completed) {
      Logf("complete upload error: {}", completed.error().message);
      return WriteFailureReply(completed.error(), "upload completion failed");
    }
    return CompletionReply(*completed, false);
  }

  auto index = ParseInt(chunkIndex);
  if (!index) return http::ErrorJson(400, "invalid chunk_index");
  if (!MayStillWrite(uploadID, userID)) return Forbidden();

  // The manager checks the owner against the upload it writes the chunk to.
  Status received = [&]() -> Status {
    if (!data->InMemory()) {
      auto moved = chunks_.ReceiveChunkFile(uploadID, userID, *index, data->tempPath);
      if (moved) form->Release(*data);
      return moved;
    }
    StringByteSource content(std::move(data->memory));
    return chunks_.ReceiveChunk(uploadID, userID, *index, content);
  }();
  if (!received) {
    if (received.error().IsForbidden()) return Forbidden();
    Logf("receive chunk error: {}", received.error().message);
    // A full disk is the server's failure, not a bad chunk.
    if (received.error().IsNoSpace()) return http::FailureReply(received.error(), 500, "failed to receive chunk");
    return http::ErrorJson(400, "failed to receive chunk");
  }

  // Not taken (chunks missing, or another request completes it): progress.
  auto taken = chunks_.TryTakeForCompletion(uploadID, userID);
  if (taken) return FinishUpload(*taken);
  if (taken.error().IsForbidden()) return Forbidden();
  auto state = chunks_.GetStatus(uploadID);
  if (!state) return http::ErrorJson(404, "upload not found");
  if (state->UserID != userID) return Forbidden();
  return ProgressReply(*state);
}

bool Handler::MayStillWrite(std::string_view uploadID, std::string_view userID) {
  auto state = chunks_.GetStatus(uploadID);
  // Unknown uploads and other users' are the manager's to refuse.
  if (!state || state->UserID != userID) return true;
  if (service_.HasFolderPermission(state->FolderID, userID, model::RoleEditor)) return true;
  chunks_.Cleanup(uploadID, state->Generation);
  return false;
}

http::Response Handler::FinishUpload(const ChunkedUploadState& taken) {
  const std::string& uploadID = taken.UploadID;
  // The role is checked again at the moment the content would land: an
  // editor whose role went meanwhile writes nothing, and his upload goes.
  if (!service_.HasFolderPermission(taken.FolderID, taken.UserID, model::RoleEditor)) {
    chunks_.Cleanup(uploadID, taken.Generation);
    return Forbidden();
  }
  auto assembled = chunks_.Assemble(uploadID, taken.Generation);
  if (!assembled) {
    chunks_.ReleaseCompletion(uploadID, taken.Generation);
    Logf("assembly error: {}", assembled.error().message);
    return http::FailureReply(assembled.error(), 500, "assembly failed");
  }
  // Chunks of two uploads of one ID can meet (a device still sending to an
  // upload that another device began again): what they make together is
  // content nobody had, and is never stored. Store hashes are lower case;
  // a client's upper-case hex names the same content.
  if ((*assembled)->Hash() != ToLowerUnicode(taken.DeclaredHash)) {
    Logf("upload {}: assembled content {} does not match the declared hash {}", uploadID, (*assembled)->Hash(),
         taken.DeclaredHash);
    assembled->reset();
    chunks_.Cleanup(uploadID, taken.Generation);
    return http::ErrorJson(409, "content does not match the declared hash");
  }
  auto completed = service_.CompleteChunkedUpload(taken, (*assembled)->Staged());
  assembled->reset();
  if (!completed) {
    chunks_.ReleaseCompletion(uploadID, taken.Generation);
    Logf("complete upload error: {}", completed.error().message);
    return WriteFailureReply(completed.error(), "upload completion failed");
  }
  chunks_.Cleanup(uploadID, taken.Generation);
  return CompletionReply(*completed, true);
}

http::Response Handler::UploadComplete(http::Request& req) {
  std::string uploadID;
  JsonFields fields;
  fields.Text("upload_id", uploadID);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (uploadID.empty()) return http::ErrorJson(400, "upload_id is required");
  // Absent, incomplete, or being completed by another request: 409.
  auto taken = chunks_.TryTakeForCompletion(uploadID, auth::GetUserID(req));
  if (!taken) {
    if (taken.error().IsForbidden()) return Forbidden();
    return http::ErrorJson(409, "not all chunks received");
  }
  return FinishUpload(*taken);
}

http::Response Handler::UploadStatus(http::Request& req) {
  auto state = chunks_.GetStatus(req.Param("uploadID"));
  if (!state) return http::ErrorJson(404, "upload not found");
  if (state->UserID != auth::GetUserID(req)) return Forbidden();
  return ProgressReply(*state);
}

http::Response Handler::Download(http::Request& req) {
  std::string_view hash = req.Param("hash");
  if (!service_.CanAccessHash(hash, auth::GetUserID(req))) return Forbidden();
  auto blob = storage_.Get(hash);
  if (!blob) return http::ErrorJson(404, "file not found");
  return http::StreamReply("application/octet-stream", std::move(*blob));
}

http::Response Handler::ListEvents(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  std::vector<std::string> folders;
  std::string listed = req.Query("folder_ids");
  for (std::string_view rest = listed; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!item.empty() && service_.HasFolderPermission(item, userID, model::RoleViewer)) folders.emplace_back(item);
  }
  if (folders.empty()) return http::ListReply(nullptr);
  auto events = events_.ListSince(req.Query("since"), folders);
  if (!events) return http::ErrorJson(500, "failed to list events");
  return http::ListReply(model::ToJsonList(*events));
}

http::Response Handler::DeleteFile(http::Request& req) {
  std::string path, folderID;
  JsonFields fields;
  fields.Text("path", path).Text("folder_id", folderID);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (path.empty() || folderID.empty()) return http::ErrorJson(400, "path and folder_id are required");
  if (!ValidateFilePath(path)) return http::ErrorJson(400, "invalid path");
  std::string userID = auth::GetUserID(req);
  if (!service_.HasFolderPermission(folderID, userID, model::RoleEditor)) return Forbidden();
  if (auto st = service_.DeleteFile(path, folderID, userID); !st) {
    if (st.error().IsNotFound()) return http::ErrorJson(404, "file not found");
    Logf("delete file error: {}", st.error().message);
    return http::FailureReply(st.error(), 500, "failed to delete file");
  }
  return http::LiteralReply(200, "application/json", R"({"ok":true})");
}

}  // namespace fernlow::sync
