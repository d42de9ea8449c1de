#include "sync/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <vector>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/parse_int.h"
#include "base/text.h"
#include "http/content_reply.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"
#include "paths/file_paths.h"

namespace fernlow::sync {

namespace {

using http::AnyKindAt;
using http::FailureReplies;
using http::LogWhen;
using http::StageRule;

// POST /upload/init: every failure of the init is logged, the caller's own
// (an invalid path) too, and all but those two refusals answer alike.
const FailureReplies kInitReplies(
    {
        {ErrorKind::TooMany, 429, "too many uploads in progress"},
        // Another user sends this path's content right now; his upload stands.
        {ErrorKind::Conflict, 409, "upload in progress"},
        {.kind = ErrorKind::NotFound,
         .status = 404,
         .text = "folder not found",
         .log = "upload init error",
         .logWhen = LogWhen::Always},
    },
    {.kind = ErrorKind::Internal,
     .status = 500,
     .text = "upload initialization failed",
     .log = "upload init error",
     .logWhen = LogWhen::Always});

// POST /upload/chunk, the form itself: a full disk is the server's failure.
const FailureReplies kFormReplies(
    {{.kind = ErrorKind::NoSpace, .status = 507, .text = "insufficient storage", .log = "receive upload body"}},
    {ErrorKind::Invalid, 400, "invalid multipart form"});

// POST /upload/chunk without a chunk index: the whole content at once.
const FailureReplies kSentReplies({{.kind = ErrorKind::NotFound,
                                    .status = 404,
                                    .text = "folder not found",
                                    .log = "complete upload error",
                                    .logWhen = LogWhen::Always}},
                                  {.kind = ErrorKind::Internal,
                                   .status = 500,
                                   .text = "upload completion failed",
                                   .log = "complete upload error",
                                   .logWhen = LogWhen::Always});

// POST /upload/chunk, a chunk the manager refused: a bad chunk, unless
// the disk is full.
const FailureReplies kReceiveReplies({{ErrorKind::Forbidden, 403, "forbidden"}}, {.kind = ErrorKind::Invalid,
                                                                                  .status = 400,
                                                                                  .text = "failed to receive chunk",
                                                                                  .log = "receive chunk error",
                                                                                  .logWhen = LogWhen::Always});

// What follows a chunk, POST /upload/complete and GET /upload/status: the
// steps of a completion, each answered as the last chunk's reply always was.
const FailureReplies kCompletionReplies(
    {
        {ErrorKind::Forbidden, 403, "forbidden"},
        // Absent, incomplete, or being completed by another request.
        AnyKindAt(Stage::Take, 409, "not all chunks received"),
        StageRule(Stage::Progress, ErrorKind::NotFound, 404, "upload not found"),
        AnyKindAt(Stage::Assembly, 500, "assembly failed", "assembly error", LogWhen::Always),
        StageRule(Stage::Match, ErrorKind::Conflict, 409, "content does not match the declared hash"),
        {.kind = ErrorKind::NotFound,
         .status = 404,
         .text = "folder not found",
         .log = "complete upload error",
         .logWhen = LogWhen::Always},
    },
    {.kind = ErrorKind::Internal,
     .status = 500,
     .text = "upload completion failed",
     .log = "complete upload error",
     .logWhen = LogWhen::Always});

// GET and HEAD /download/{hash}: a content that cannot be opened (or
// measured) is not found.
const FailureReplies kDownloadReplies({{ErrorKind::Forbidden, 403, "forbidden"}},
                                      {ErrorKind::NotFound, 404, "file not found"});

// GET /events.
const FailureReplies kEventReplies({}, {ErrorKind::Internal, 500, "failed to list events"});

// The page size a `limit` asks for: a larger one than the bound asks for
// the bound (a number of any length), one of nothing is a mistake; nullopt
// for anything but a positive decimal integer.
std::optional<int64_t> ParseEventLimit(std::string_view text) {
  if (std::optional<int64_t> limit = ParseInt(text)) {
    if (*limit <= 0) return std::nullopt;
    return std::min(*limit, kMaxEventPage);
  }
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool beyond = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  return beyond ? std::optional<int64_t>(kMaxEventPage) : std::nullopt;
}

// POST /delete.
const FailureReplies kDeleteReplies({{ErrorKind::NotFound, 404, "file not found"}}, {.kind = ErrorKind::Internal,
                                                                                     .status = 500,
                                                                                     .text = "failed to delete file",
                                                                                     .log = "delete file error",
                                                                                     .logWhen = LogWhen::Always});

http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }

// A file deleted into the trash, by path or by ID.
http::Response Deleted() { return http::LiteralReply(200, "application/json", R"({"ok":true})"); }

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
  const model::Actor actor = auth::GetActor(req);
  // An empty folder has no role to check; InitUpload refuses it.
  if (!request.FolderID.empty() && !service_.HasFolderPermission(request.FolderID, actor.UserID, model::Role::Editor))
    return Forbidden();
  auto init = service_.InitUpload(actor, request);
  if (!init) return kInitReplies.Reply(req, init.error());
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
  if (!form) return kFormReplies.Reply(req, form.error());
  // Form fields win over the query string.
  auto field = [&](std::string_view name) {
    return form->HasValue(name) ? std::string(form->Value(name)) : req.Query(name);
  };
  std::string uploadID = field("upload_id");
  std::string chunkIndex = field("chunk_index");
  if (uploadID.empty()) return http::ErrorJson(400, "upload_id is required");
  http::FormFile* data = form->File("data");
  if (!data) return http::ErrorJson(400, "file data is required");

  if (!chunkIndex.empty()) {
    auto index = ParseInt(chunkIndex);
    if (!index) return http::ErrorJson(400, "invalid chunk_index");
    return ReceiveChunk(req, *form, *data, uploadID, *index);
  }
  // The whole content in one request.
  auto id = ParseUploadId(uploadID);
  if (!id) return http::ErrorJson(400, "invalid upload_id");
  const model::Actor actor = auth::GetActor(req);
  if (!service_.HasFolderPermission(id->FolderID, actor.UserID, model::Role::Editor)) return Forbidden();
  Result<CompletedUpload> completed = [&]() -> Result<CompletedUpload> {
    if (!data->InMemory())
      return service_.CompleteSentUpload(*id, actor,
                                         StagedFile{data->tempPath, data->sha256, static_cast<int64_t>(data->size)});
    StringByteSource content(std::move(data->memory));
    return service_.CompleteSentUpload(*id, actor, content);
  }();
  if (!completed) return kSentReplies.Reply(req, completed.error());
  return CompletionReply(*completed, false);
}

http::Response Handler::ReceiveChunk(http::Request& req, http::MultipartForm& form, http::FormFile& data,
                                     const std::string& uploadID, int64_t index) {
  const model::Actor actor = auth::GetActor(req);
  if (auto st = uploads_.MayStillWrite(uploadID, actor.UserID); !st) return kReceiveReplies.Reply(req, st.error());
  // The manager checks the owner against the upload it writes the chunk to.
  Status received = [&]() -> Status {
    if (!data.InMemory()) {
      auto moved = chunks_.ReceiveChunkFile(uploadID, actor, index, data.tempPath);
      if (moved) form.Release(data);
      return moved;
    }
    StringByteSource content(std::move(data.memory));
    return chunks_.ReceiveChunk(uploadID, actor, index, content);
  }();
  if (!received) return kReceiveReplies.Reply(req, received.error());

  auto outcome = uploads_.AfterChunk(uploadID, actor);
  if (!outcome) return kCompletionReplies.Reply(req, outcome.error());
  if (const auto* completed = std::get_if<CompletedUpload>(&*outcome)) return CompletionReply(*completed, true);
  return ProgressReply(std::get<ChunkedUploadState>(*outcome));
}

http::Response Handler::UploadComplete(http::Request& req) {
  std::string uploadID;
  JsonFields fields;
  fields.Text("upload_id", uploadID);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (uploadID.empty()) return http::ErrorJson(400, "upload_id is required");
  auto completed = uploads_.Complete(uploadID, auth::GetActor(req));
  if (!completed) return kCompletionReplies.Reply(req, completed.error());
  return CompletionReply(*completed, true);
}

http::Response Handler::UploadStatus(http::Request& req) {
  auto state = uploads_.Progress(req.Param("uploadID"), auth::GetUserID(req));
  if (!state) return kCompletionReplies.Reply(req, state.error());
  return ProgressReply(*state);
}

http::Response Handler::Download(http::Request& req) {
  std::string hash(req.Param("hash"));
  auto content = service_.ContentToDownload(hash, auth::GetUserID(req));
  if (!content) return kDownloadReplies.Reply(req, content.error());
  http::Headers fields;
  fields.Set("Content-Type", "application/octet-stream");
  auto reply = http::ServeContent(req, **content, hash, fields);
  if (!reply) return kDownloadReplies.Reply(req, reply.error());
  return std::move(*reply);
}

http::Response Handler::ListEvents(http::Request& req) {
  EventQuery query{.SinceID = req.Query("since")};
  std::string listed = req.Query("folder_ids");
  for (std::string_view rest = listed; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!item.empty()) query.FolderIDs.emplace_back(item);
  }
  if (std::string subtree(TrimSpace(req.Query("subtree"))); !subtree.empty()) query.SubtreeID = std::move(subtree);
  if (req.HasQuery("limit")) {
    query.Limit = ParseEventLimit(req.Query("limit"));
    if (!query.Limit) return http::ErrorJson(400, "invalid limit");
  }
  auto page = service_.ListEvents(auth::GetUserID(req), query);
  if (!page) return kEventReplies.Reply(req, page.error());
  http::Response reply = http::ListTextReply(model::WriteJsonList(page->Events));
  if (query.Limit) reply.headers.Set("X-Has-More", page->HasMore ? "true" : "false");
  return reply;
}

http::Response Handler::DeleteFile(http::Request& req) {
  std::string path, folderID;
  JsonFields fields;
  fields.Text("path", path).Text("folder_id", folderID);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (path.empty() || folderID.empty()) return http::ErrorJson(400, "path and folder_id are required");
  if (!paths::ValidateFilePath(path)) return http::ErrorJson(400, "invalid path");
  const model::Actor actor = auth::GetActor(req);
  if (!service_.HasFolderPermission(folderID, actor.UserID, model::Role::Editor)) return Forbidden();
  if (auto st = service_.DeleteFile(path, folderID, actor); !st) return kDeleteReplies.Reply(req, st.error());
  return Deleted();
}

http::Response Handler::DeleteFileByID(http::Request& req) {
  auto file = service_.GetFile(req.Param("id"));
  // Whatever stopped the look-up, the file is not found, as a deletion by
  // path answers.
  if (!file) return kDeleteReplies.Reply(req, NotFoundError("file not found: " + file.error().message));
  const model::Actor actor = auth::GetActor(req);
  if (!service_.HasFolderPermission(file->FolderID, actor.UserID, model::Role::Editor)) return Forbidden();
  if (auto st = service_.DeleteFileByID(file->ID, file->FolderID, actor); !st) {
    return kDeleteReplies.Reply(req, st.error());
  }
  return Deleted();
}

}  // namespace fernlow::sync
