/*
 * Turns chunk-list requests into calls on ChunkLists and its results into JSON. Each handler first
 * parses the request and refuses malformed input with a 400, then calls one use case. The list and
 * diff handlers pass the user's ID down and let the use case refuse access, while the upload
 * handler asks for the Editor role itself before storing. Failures come back as errors with a kind
 * and sometimes a stage, which the constant tables turn into status, text and log line.
 */
#include "sync/chunk_list_handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/parse_int.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"
#include "paths/file_paths.h"
#include "sync/delta_json.h"

namespace fernlow::sync {

namespace {

using http::AnyKindAt;
using http::FailureReplies;
using http::LogWhen;
using http::StageRule;

// GET/POST /cdc/chunklist: every failure to cut a content is logged, a
// declared size that does not fit it included.
const FailureReplies kChunkListReplies(
    {
        {ErrorKind::Forbidden, 403, "forbidden"},
        AnyKindAt(Stage::Open, 404, "file not found"),
    },
    {.kind = ErrorKind::Internal,
     .status = 500,
     .text = "failed to compute CDC",
     .log = "CDC compute error",
     .logWhen = LogWhen::Always});

// POST /cdc/diff.
const FailureReplies kDiffReplies({}, {ErrorKind::Forbidden, 403, "forbidden"});

// POST /cdc/upload, the form itself: refused alike whatever stopped it.
const FailureReplies kFormReplies({{ErrorKind::NoSpace, 400, "invalid multipart form"}},
                                  {ErrorKind::Invalid, 400, "invalid multipart form"});

// POST /cdc/upload: the parts refused with their own texts, then the steps
// of storing the content, each logged with the endpoint's line.
constexpr std::string_view kUploadLog = "chunk list upload";
// ChunkLists::Store tags its errors for these rows: a missing or mismatched part is Invalid at
// Stage::Parts, an unreadable one Internal at the same stage, and a matching chunk not found in
// the old content is at Stage::OldPiece. A new failure in Store needs a fitting stage, or it is
// answered as a storage failure.
const FailureReplies kUploadReplies(
    {
        StageRule(Stage::Parts, ErrorKind::Invalid, 400, "{}"),
        StageRule(Stage::Parts, ErrorKind::Internal, 500, "{}", kUploadLog),
        AnyKindAt(Stage::OldPiece, 500, "{context}", kUploadLog, LogWhen::Always),
        // The folder went after the role was checked.
        {.kind = ErrorKind::NotFound,
         .status = 404,
         .text = "folder not found",
         .log = kUploadLog,
         .logWhen = LogWhen::Always},
        AnyKindAt(Stage::CreateRow, 500, "failed to create file", kUploadLog, LogWhen::Always),
        AnyKindAt(Stage::UpdateRow, 500, "failed to update file", kUploadLog, LogWhen::Always),
    },
    {.kind = ErrorKind::Internal,
     .status = 500,
     .text = "failed to store assembled file",
     .log = kUploadLog,
     .logWhen = LogWhen::Always});

http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }

// `chunkList` is optional so that an absent list can be told from an empty one. `matching` holds
// indexes into its chunks and is not range-checked here: an index outside the list makes Store
// fail at Stage::OldPiece.
struct UploadMetadata {
  std::string path;
  std::string folderID;
  std::optional<delta::CDCResult> chunkList;
  std::vector<int64_t> matching;
};

// On failure `metadata` may be partly filled, so the caller must drop it.
Status DecodeUploadMetadata(std::string_view text, UploadMetadata& metadata) {
  JsonFields fields;
  fields.Text("path", metadata.path)
      .Text("folder_id", metadata.folderID)
      .Streamed("chunk_list", metadata.chunkList, OptionalCDCResultSink)
      .Streamed("matching", metadata.matching, ChunkIndexListSink);
  if (auto st = fields.DecodeBody(text); !st) return st;
  // An absent list passes here and is refused by CDCUpload with its own text.
  if ((metadata.chunkList && metadata.chunkList->Chunks.size() > delta::kMaxCDCChunks) ||
      metadata.matching.size() > delta::kMaxCDCChunks)
    return Fail(InvalidError("more chunks than any content has"));
  return {};
}

// No indexes give an empty array, not null.
boost::json::array IndexList(const std::vector<int64_t>& indexes) {
  return boost::json::array(indexes.begin(), indexes.end());
}

}  // namespace

http::Response ChunkListHandler::CDCChunkList(http::Request& req) {
  std::string hash;
  int64_t size = 0;
  if (req.method == "GET") {
    hash = req.Query("hash");
    // A missing or unparsable size becomes 0. That matters only when the list is not cached:
    // CutAndCache then refuses 0 for a blob known to hold 5000 bytes.
    size = ParseInt(req.Query("size")).value_or(0);
  } else {
    JsonFields fields;
    fields.Text("hash", hash).Integer("size", size);
    if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  }
  if (hash.empty()) return http::ErrorJson(400, "hash is required");
  auto list = chunkLists_.ChunkListOf(hash, size, auth::GetUserID(req));
  if (!list) return kChunkListReplies.Reply(req, list.error());
  return http::JsonReply(ToJson(**list));
}

http::Response ChunkListHandler::CDCDiff(http::Request& req) {
  std::string oldHash;
  std::vector<delta::CDCChunk> newChunks;
  JsonFields fields;
  // One chunk past the most any content has is enough to refuse the list.
  fields.Text("old_hash", oldHash).RecordList("new_chunks", newChunks, DescribeCDCChunk, {}, delta::kMaxCDCChunks + 1);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (newChunks.size() > delta::kMaxCDCChunks) return http::ErrorJson(400, "invalid request body");
  if (oldHash.empty() || newChunks.empty()) return http::ErrorJson(400, "old_hash and new_chunks are required");
  // Each index lands in exactly one list: new hashes A, B, C against old content holding A and C
  // give matching [0, 2] and missing [1]. Old content that cannot be read or cut is no error;
  // every chunk is then missing.
  auto diff = chunkLists_.Diff(oldHash, newChunks, auth::GetUserID(req));
  if (!diff) return kDiffReplies.Reply(req, diff.error());
  return http::JsonReply(
      boost::json::object{{"matching", IndexList(diff->matching)}, {"missing", IndexList(diff->missing)}});
}

http::Response ChunkListHandler::CDCUpload(http::Request& req) {
  http::MultipartOptions options;
  options.spillDir = staging_.Root();
  // A request without a body becomes an Invalid error, so it gets the same reply as a broken form.
  auto form = req.body ? http::ParseMultipartForm(*req.body, req.headers.Get("Content-Type"), options)
                       : Result<http::MultipartForm>(Fail(InvalidError("no body")));
  if (!form) return kFormReplies.Reply(req, form.error());
  std::string_view metadataText = form->Value("metadata");
  if (metadataText.empty()) return http::ErrorJson(400, "metadata field is required");
  UploadMetadata metadata;
  if (!DecodeUploadMetadata(metadataText, metadata)) return http::ErrorJson(400, "invalid metadata JSON");
  if (metadata.path.empty() || metadata.folderID.empty() || !metadata.chunkList)
    return http::ErrorJson(400, "path, folder_id, and chunk_list are required");
  // The same paths as every other upload, or the file could be reached by
  // no other endpoint.
  if (!paths::ValidateFilePath(metadata.path)) return http::ErrorJson(400, "invalid path");
  model::Actor actor = auth::GetActor(req);
  // The folder ID travels inside the form, so the role can be asked only after the body is parsed.
  // It must come before the moves below empty `metadata` and `actor`.
  if (!service_.HasFolderPermission(metadata.folderID, actor.UserID, model::Role::Editor)) return Forbidden();
  // Store looks for a part named chunk_<index> for each chunk not listed as matching: three chunks
  // with matching [1] need chunk_0 and chunk_2. Its pieces point into `form`, which must therefore
  // outlive the call.
  auto file = chunkLists_.Store({.path = std::move(metadata.path),
                                 .folderID = std::move(metadata.folderID),
                                 .actor = std::move(actor),
                                 .chunkList = std::move(*metadata.chunkList),
                                 .matching = std::move(metadata.matching)},
                                *form);
  if (!file) return kUploadReplies.Reply(req, file.error());
  return http::JsonReply(boost::json::object{{"complete", true}, {"file", model::ToJson(*file)}});
}

}  // namespace fernlow::sync
