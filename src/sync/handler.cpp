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

namespace fernlow::sync {

namespace {

http::Response forbidden() { return http::errorJson(403, "forbidden"); }

// {complete, missing_chunks, received, total_chunks, upload_id}
http::Response progressReply(const ChunkedUploadState& s) {
  boost::json::array missing;
  int64_t received = 0;
  for (size_t i = 0; i < s.Received.size(); ++i) {
    if (s.Received[i]) ++received;
    else missing.emplace_back(static_cast<int64_t>(i));
  }
  boost::json::object o;
  o["complete"] = missing.empty();
  o["missing_chunks"] = missing.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(missing));
  o["received"] = received;
  o["total_chunks"] = s.TotalChunks;
  o["upload_id"] = s.UploadID;
  return http::jsonReply(o);
}

// The blob as a stream whose length stays unannounced: the reply is sent
// chunked, as the download contract has no length header.
class UnsizedSource : public ByteSource {
 public:
  explicit UnsizedSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(char* buffer, size_t size) override { return inner_->read(buffer, size); }
  std::optional<Result<size_t>> readIfReady(char* buffer, size_t size) override {
    return inner_->readIfReady(buffer, size);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
};

}  // namespace

http::Response Handler::UploadInit(http::Request& req) {
  UploadInitRequest request;
  JsonFields fields;
  bindUploadInitRequest(fields, request);
  if (auto bad = http::decodeJsonBody(req, fields)) return std::move(*bad);
  if (request.Size < 0) return http::errorJson(400, "invalid size");
  std::string userID = auth::GetUserID(req);
  // An empty folder has no role to check; InitUpload refuses it.
  if (!request.FolderID.empty() && !service_.HasFolderPermission(request.FolderID, userID, model::RoleEditor))
    return forbidden();
  auto init = service_.InitUpload(userID, request);
  if (!init) {
    logf("upload init error: {}", init.error().message);
    return http::errorJson(500, "upload initialization failed");
  }
  const UploadInitResponse& r = init->Response;
  boost::json::object o;
  if (r.ChunkSize > 0) o["chunk_size"] = r.ChunkSize;
  if (init->File) o["file"] = model::toJson(*init->File);
  o["status"] = r.Status;
  if (r.ChunkSize > 0) o["total_chunks"] = r.TotalChunks;
  if (!r.UploadID.empty()) o["upload_id"] = r.UploadID;
  return http::jsonReply(o);
}

http::Response Handler::UploadChunk(http::Request& req) {
  http::MultipartOptions options;
  options.spillDir = chunks_.tempBase();
  // A chunk's bytes are renamed into the upload's staging as they lie on
  // disk; the running hash of the whole content is taken later, in order.
  options.moveOnly = [&req](const http::MultipartForm& soFar) {
    return soFar.hasValue("chunk_index") || !req.query("chunk_index").empty();
  };
  auto form = req.body ? http::parseMultipartForm(*req.body, req.headers.get("Content-Type"), options)
                       : Result<http::MultipartForm>(fail(InvalidError("no body")));
  if (!form) return http::errorJson(400, "invalid multipart form");
  // Form fields win over the query string.
  auto field = [&](std::string_view name) {
    return form->hasValue(name) ? std::string(form->value(name)) : req.query(name);
  };
  std::string uploadID = field("upload_id");
  std::string chunkIndex = field("chunk_index");
  if (uploadID.empty()) return http::errorJson(400, "upload_id is required");
  http::FormFile* data = form->file("data");
  if (!data) return http::errorJson(400, "file data is required");
  std::string userID = auth::GetUserID(req);

  if (chunkIndex.empty()) {
    // The whole content in one request.
    auto id = parseUploadID(uploadID);
    if (!id) return http::errorJson(400, "invalid upload_id");
    if (!service_.HasFolderPermission(id->FolderID, userID, model::RoleEditor)) return forbidden();
    Result<model::File> file = [&]() -> Result<model::File> {
      if (!data->inMemory())
        return service_.CompleteUpload(id->Path, id->FolderID, userID,
                                       storage::StagedFile{data->tempPath, data->sha256, static_cast<int64_t>(data->size)});
      StringByteSource content(std::move(data->memory));
      return service_.CompleteUpload(id->Path, id->FolderID, userID, content);
    }();
    if (!file) {
      logf("complete upload error: {}", file.error().message);
      return http::errorJson(500, "upload completion failed");
    }
    return http::jsonReply(boost::json::object{{"file", model::toJson(*file)}});
  }

  auto index = ParseInt(chunkIndex);
  if (!index) return http::errorJson(400, "invalid chunk_index");

  // The manager checks the owner against the upload it writes the chunk to.
  Status received = [&]() -> Status {
    if (!data->inMemory()) {
      auto moved = chunks_.ReceiveChunkFile(uploadID, userID, *index, data->tempPath);
      if (moved) form->release(*data);
      return moved;
    }
    StringByteSource content(std::move(data->memory));
    return chunks_.ReceiveChunk(uploadID, userID, *index, content);
  }();
  if (!received) {
    if (received.error().IsForbidden()) return forbidden();
    logf("receive chunk error: {}", received.error().message);
    return http::errorJson(400, "failed to receive chunk");
  }

  // Not taken (chunks missing, or another request completes it): progress.
  auto taken = chunks_.TryTakeForCompletion(uploadID, userID);
  if (taken) return finishUpload(*taken);
  if (taken.error().IsForbidden()) return forbidden();
  auto state = chunks_.GetStatus(uploadID);
  if (!state) return http::errorJson(404, "upload not found");
  if (state->UserID != userID) return forbidden();
  return progressReply(*state);
}

http::Response Handler::finishUpload(const ChunkedUploadState& taken) {
  const std::string& uploadID = taken.UploadID;
  auto assembled = chunks_.Assemble(uploadID, taken.Generation);
  if (!assembled) {
    chunks_.ReleaseCompletion(uploadID, taken.Generation);
    logf("assembly error: {}", assembled.error().message);
    return http::errorJson(500, "assembly failed");
  }
  // Chunks of two uploads of one ID can meet (a device still sending to an
  // upload that another device began again): what they make together is
  // content nobody had, and is never stored. Store hashes are lower case;
  // a client's upper-case hex names the same content.
  if ((*assembled)->hash() != toLowerUnicode(taken.DeclaredHash)) {
    logf("upload {}: assembled content {} does not match the declared hash {}", uploadID, (*assembled)->hash(),
         taken.DeclaredHash);
    assembled->reset();
    chunks_.Cleanup(uploadID, taken.Generation);
    return http::errorJson(409, "content does not match the declared hash");
  }
  auto file = service_.CompleteUpload(taken.Path, taken.FolderID, taken.UserID, (*assembled)->staged());
  assembled->reset();
  if (!file) {
    chunks_.ReleaseCompletion(uploadID, taken.Generation);
    logf("complete upload error: {}", file.error().message);
    return http::errorJson(500, "upload completion failed");
  }
  chunks_.Cleanup(uploadID, taken.Generation);
  return http::jsonReply(boost::json::object{{"complete", true}, {"file", model::toJson(*file)}});
}

http::Response Handler::UploadComplete(http::Request& req) {
  std::string uploadID;
  JsonFields fields;
  fields.text("upload_id", uploadID);
  if (auto bad = http::decodeJsonBody(req, fields)) return std::move(*bad);
  if (uploadID.empty()) return http::errorJson(400, "upload_id is required");
  // Absent, incomplete, or being completed by another request: 409.
  auto taken = chunks_.TryTakeForCompletion(uploadID, auth::GetUserID(req));
  if (!taken) {
    if (taken.error().IsForbidden()) return forbidden();
    return http::errorJson(409, "not all chunks received");
  }
  return finishUpload(*taken);
}

http::Response Handler::UploadStatus(http::Request& req) {
  auto state = chunks_.GetStatus(req.param("uploadID"));
  if (!state) return http::errorJson(404, "upload not found");
  if (state->UserID != auth::GetUserID(req)) return forbidden();
  return progressReply(*state);
}

http::Response Handler::Download(http::Request& req) {
  std::string_view hash = req.param("hash");
  if (!service_.CanAccessHash(hash, auth::GetUserID(req))) return forbidden();
  auto blob = storage_.Get(hash);
  if (!blob) return http::errorJson(404, "file not found");
  http::Response r;
  r.headers.set("Content-Type", "application/octet-stream");
  r.stream = std::make_shared<UnsizedSource>(std::move(*blob));
  return r;
}

http::Response Handler::ListEvents(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  std::vector<std::string> folders;
  std::string listed = req.query("folder_ids");
  for (std::string_view rest = listed; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view item = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!item.empty() && service_.HasFolderPermission(item, userID, model::RoleViewer)) folders.emplace_back(item);
  }
  auto emptyList = [] { return http::literalReply(200, "application/json", "[]"); };
  if (folders.empty()) return emptyList();
  auto events = events_.ListSince(req.query("since"), folders);
  if (!events) return http::errorJson(500, "failed to list events");
  if (events->empty()) return emptyList();
  return http::jsonReply(model::toJsonList(*events));
}

http::Response Handler::DeleteFile(http::Request& req) {
  std::string path, folderID;
  JsonFields fields;
  fields.text("path", path).text("folder_id", folderID);
  if (auto bad = http::decodeJsonBody(req, fields)) return std::move(*bad);
  if (path.empty() || folderID.empty()) return http::errorJson(400, "path and folder_id are required");
  if (!validateFilePath(path)) return http::errorJson(400, "invalid path");
  std::string userID = auth::GetUserID(req);
  if (!service_.HasFolderPermission(folderID, userID, model::RoleEditor)) return forbidden();
  if (auto st = service_.DeleteFile(path, folderID, userID); !st) {
    if (st.error().IsNotFound()) return http::errorJson(404, "file not found");
    logf("delete file error: {}", st.error().message);
    return http::errorJson(500, "failed to delete file");
  }
  return http::literalReply(200, "application/json", R"({"ok":true})");
}

}  // namespace fernlow::sync
