/*
 * Tracks chunked uploads that are still arriving, tells a folder's viewers about each new chunk,
 * and serves the list of such uploads and their staged bytes over HTTP. Chunk arrivals update a
 * record under the writer lock and are broadcast from a copy once it is released. The HTTP side
 * also works on copies, taken under the reader lock. A chunk download combines two sources: the
 * record says which chunks have arrived, and the staging status gives the folder for the access
 * check and the directory to read from.
 */
#include "live/streaming.h"

#include <boost/json/array.hpp>

#include <algorithm>

#include "auth/token_middleware.h"
#include "base/byte_source.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "http/failure_replies.h"
#include "http/reply.h"
#include "sync/chunk_staging.h"

namespace fernlow::live {

namespace {

// The steps of a chunk's download, as its failures name them (AtStage).
enum class ChunkStep {
  Record = 1,  // no streaming record of the upload
  Announced,   // the chunk has not arrived yet
  Staging,     // the staged upload has expired
};

const http::FailureReplies kListRefused({}, {ErrorKind::Forbidden, 403, "forbidden"});
// NotFound can come from several steps of OpenChunk, so the kind alone cannot choose the text. The
// stage attached by AtStage tells those cases apart, and a new NotFound step needs its own stage
// and rule here.
const http::FailureReplies kChunkFailed(
    {
        http::StageRule(ChunkStep::Record, ErrorKind::NotFound, 404, "streaming upload not found"),
        {ErrorKind::Forbidden, 403, "forbidden"},
        http::StageRule(ChunkStep::Announced, ErrorKind::NotFound, 404, "chunk not yet available"),
        http::StageRule(ChunkStep::Staging, ErrorKind::NotFound, 404, "upload not found"),
    },
    // The chunk's file could not be opened, for whatever reason.
    {ErrorKind::NotFound, 404, "chunk file not found"});

boost::json::array IndexList(const std::vector<int>& indices) {
  boost::json::array out;
  out.reserve(indices.size());
  for (int i : indices) out.emplace_back(i);
  return out;
}

}  // namespace

boost::json::object ToJson(const StreamingUpload& u) {
  return {
      {"upload_id", u.UploadID},       {"path", u.Path},
      {"folder_id", u.FolderID},       {"user_id", u.UserID},
      {"total_chunks", u.TotalChunks}, {"chunk_size", u.ChunkSize},
      {"total_size", u.TotalSize},     {"available_chunks", IndexList(u.AvailableChunks)},
  };
}

// Unlike an upload's JSON, the event carries no user_id; ChunkAvailable passes the uploader to the
// broadcast separately.
boost::json::object ToJson(const StreamingChunkEvent& e) {
  return {
      {"upload_id", e.UploadID},       {"path", e.Path},
      {"folder_id", e.FolderID},       {"chunk_index", e.ChunkIndex},
      {"total_chunks", e.TotalChunks}, {"chunk_size", e.ChunkSize},
      {"total_size", e.TotalSize},
  };
}

void StreamingManager::StartStreaming(std::string_view uploadID, uint64_t generation, std::string_view path,
                                      std::string_view folderID, std::string_view userID, int totalChunks,
                                      int64_t chunkSize, int64_t totalSize) {
  // Built before the lock is taken, so the string copies do not hold up other threads. The final
  // empty braces are AvailableChunks.
  Record record{{std::string(uploadID),
                 std::string(path),
                 std::string(folderID),
                 std::string(userID),
                 totalChunks,
                 chunkSize,
                 totalSize,
                 {}},
                generation};
  WriterLock lock(mu_);
  // Replaces an existing record without comparing generations. From then on, calls carrying the
  // replaced generation no longer match.
  uploads_.insert_or_assign(std::string(uploadID), std::move(record));
}

void StreamingManager::ChunkAvailable(std::string_view uploadID, uint64_t generation, int chunkIndex,
                                      std::string_view senderDevice) {
  StreamingChunkEvent event;
  std::string userID;
  {
    WriterLock lock(mu_);
    auto it = uploads_.find(uploadID);
    // A late call from an earlier run of the same upload ID must not mark chunks of the new one:
    // with generation 2 recorded, a chunk reported for generation 1 is dropped without a
    // broadcast.
    if (it == uploads_.end() || it->second.generation != generation) return;
    StreamingUpload& u = it->second.upload;
    // Arrival order is kept, not index order: chunks 0, 2, 1 give [0, 2, 1], so readers must not
    // assume a sorted list.
    u.AvailableChunks.push_back(chunkIndex);
    // Copied while locked, because another thread may erase or replace the record, and with it
    // what u refers to, once the lock is released.
    event = {u.UploadID, u.Path, u.FolderID, chunkIndex, u.TotalChunks, u.ChunkSize, u.TotalSize};
    userID = u.UserID;
  }
  boost::json::object message;
  message["type"] = "streaming_chunk";
  message["event"] = ToJson(event);
  // With the lock released, two chunks arriving on different threads may be announced in another
  // order than they were recorded; each event names its own chunk_index.
  hub_.BroadcastToFolder(event.FolderID, {std::move(userID), std::string(senderDevice)}, WriteJson(message));
}

void StreamingManager::StopStreaming(std::string_view uploadID, uint64_t generation) {
  WriterLock lock(mu_);
  // The generation test keeps a late stop for a replaced upload from erasing its successor's
  // record.
  if (auto it = uploads_.find(uploadID); it != uploads_.end() && it->second.generation == generation) {
    uploads_.erase(it);
  }
}

std::vector<StreamingUpload> StreamingManager::GetStreamingUploads(std::string_view folderID) const {
  std::vector<StreamingUpload> out;
  ReaderLock lock(mu_);
  // Records are keyed by upload ID, so finding a folder's uploads visits them all.
  for (const auto& [id, r] : uploads_) {
    if (r.upload.FolderID == folderID) out.push_back(r.upload);
  }
  return out;
}

std::optional<std::vector<int>> StreamingManager::GetAvailableChunks(std::string_view uploadID) const {
  ReaderLock lock(mu_);
  auto it = uploads_.find(uploadID);
  // No record and a record without chunks stay distinct: OpenChunk reports the first as "streaming
  // upload not found" and the second as "chunk not yet available".
  if (it == uploads_.end()) return std::nullopt;
  return it->second.upload.AvailableChunks;
}

Result<std::vector<StreamingUpload>> StreamingEndpoints::UploadsOf(std::string_view folderID, std::string_view userID) {
  if (!access_.HasFolderAccess(folderID, userID)) return Fail(ForbiddenError("no role on folder"));
  return streaming_.GetStreamingUploads(folderID);
}

Result<std::unique_ptr<ByteSource>> StreamingEndpoints::OpenChunk(std::string_view uploadID, int64_t index,
                                                                  std::string_view userID) {
  auto available = streaming_.GetAvailableChunks(uploadID);
  if (!available) return Fail(AtStage(ChunkStep::Record, NotFoundError("no streaming upload")));
  // Access follows the staged upload's folder; once the staging has
  // expired there is nothing left to serve either.
  auto staged = chunks_.GetStatus(uploadID);
  if (staged && !access_.HasFolderAccess(staged->FolderID, userID)) {
    return Fail(ForbiddenError("no role on folder " + staged->FolderID));
  }
  // The list holds int and index is int64_t, so the comparison widens the elements: a negative or
  // huge index matches nothing instead of wrapping onto a real chunk. Only indices found here go
  // on to form a file path.
  if (std::find(available->begin(), available->end(), index) == available->end()) {
    return Fail(AtStage(ChunkStep::Announced, NotFoundError("chunk not announced")));
  }
  // Tested after the announcement, so with the staging gone an announced chunk gives "upload not
  // found" and any other index "chunk not yet available".
  if (!staged) return Fail(AtStage(ChunkStep::Staging, NotFoundError("no staged upload")));
  // An announced chunk's file is complete, and stays until the whole upload
  // is cleaned up: it is read without any lock.
  auto file = FileByteSource::Open(sync::ChunkStaging::ChunkPath(staged->TempDir, index));
  if (!file) return Fail(file.error());
  return std::unique_ptr<ByteSource>(std::move(*file));
}

http::Response StreamingEndpoints::ListStreamingUploads(http::Request& req) {
  std::string folderID = req.Query("folder_id");
  if (folderID.empty()) return http::ErrorJson(400, "folder_id is required");
  auto uploads = UploadsOf(folderID, auth::GetUserID(req));
  if (!uploads) return kListRefused.Reply(req, uploads.error());
  // Starts as an empty array, so a folder without streaming uploads yields [] rather than null.
  boost::json::array list;
  for (const auto& u : *uploads) list.emplace_back(ToJson(u));
  return http::JsonReply(list);
}

http::Response StreamingEndpoints::StreamChunkDownload(http::Request& req) {
  // The router has percent-decoded the upload identifier ("/" and ":"
  // arrive encoded).
  auto index = ParseInt(req.Param("index"));
  // Only an index that does not parse gets 400; a number that matches no arrived chunk goes on to
  // a 404 from OpenChunk.
  if (!index) return http::ErrorJson(400, "invalid chunk index");
  auto chunk = OpenChunk(req.Param("uploadID"), *index, auth::GetUserID(req));
  if (!chunk) return kChunkFailed.Reply(req, chunk.error());
  http::Response r;
  r.headers.Set("Content-Type", "application/octet-stream");
  // The response takes over the open source, which must outlive this method because the body is
  // read from it later.
  r.stream = std::shared_ptr<ByteSource>(std::move(*chunk));
  return r;
}

}  // namespace fernlow::live
