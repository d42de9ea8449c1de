// StreamingManager: chunked uploads as they arrive, for clients that want
// to use a file before its upload has finished. For each chunked upload in
// progress it keeps the chunks that have arrived, in order of arrival,
// and announces each new one over the hub ("streaming_chunk") to every
// connection that may view the folder but the sending device's own. Records live in memory only: born
// with the first chunk, removed when the upload ends in any way (completes,
// is begun again, cleaned up or expires), as the chunk manager tells it.
// A record belongs to one generation of its upload ID; calls about another
// generation leave it alone.
//
// StreamingEndpoints: the two endpoints over it, the list of streaming
// uploads of a folder and the download of one staged chunk.
//
// Thread-safety: every method may be called from any thread. One read/write
// lock guards the records; announcements are encoded and broadcast after it
// is released, so a slow broadcast never holds up other chunk arrivals.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/string_map.h"
#include "http/message.h"
#include "live/hub.h"
#include "sync/chunked_upload.h"
#include "sync/upload_streaming.h"

namespace fernlow::live {

// One streaming upload; also an element of the list endpoint's reply.
struct StreamingUpload {
  std::string UploadID;              // "upload_id"
  std::string Path;                  // "path"
  std::string FolderID;              // "folder_id"
  std::string UserID;                // "user_id": the uploader
  int TotalChunks = 0;               // "total_chunks"
  int64_t ChunkSize = 0;             // "chunk_size"
  int64_t TotalSize = 0;             // "total_size": as declared
  std::vector<int> AvailableChunks;  // "available_chunks": in order of arrival, [] when none
};
boost::json::object ToJson(const StreamingUpload& upload);

// The event of a "streaming_chunk" message.
struct StreamingChunkEvent {
  std::string UploadID;   // "upload_id"
  std::string Path;       // "path"
  std::string FolderID;   // "folder_id"
  int ChunkIndex = 0;     // "chunk_index": the chunk that arrived
  int TotalChunks = 0;    // "total_chunks"
  int64_t ChunkSize = 0;  // "chunk_size"
  int64_t TotalSize = 0;  // "total_size"
};
boost::json::object ToJson(const StreamingChunkEvent& event);

class StreamingManager final : public sync::UploadStreaming {
 public:
  // The hub must outlive the manager.
  explicit StreamingManager(Hub& hub) : hub_(hub) {}
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;

  // A new record with no chunk available yet, replacing any record of the
  // same upload ID. Called when the first chunk of a chunked upload arrives.
  void StartStreaming(std::string_view uploadID, uint64_t generation, std::string_view path, std::string_view folderID,
                      std::string_view userID, int totalChunks, int64_t chunkSize, int64_t totalSize) override
      EXCLUDES(mu_);

  // Records the chunk and announces it to the folder's viewers but the
  // uploader's connections on the device that sent it (all of the
  // uploader's when it named none). Unknown uploads and other generations
  // are ignored. Called once the chunk's file is completely written.
  void ChunkAvailable(std::string_view uploadID, uint64_t generation, int chunkIndex,
                      std::string_view senderDevice) override EXCLUDES(mu_);

  // Forgets the upload, if the record is of that generation. Called when
  // the upload ends.
  void StopStreaming(std::string_view uploadID, uint64_t generation) override EXCLUDES(mu_);

  // Copies of the records of the folder, in no fixed order.
  std::vector<StreamingUpload> GetStreamingUploads(std::string_view folderID) const EXCLUDES(mu_);

  // A copy of the available chunk indices; nullopt when no record exists.
  std::optional<std::vector<int>> GetAvailableChunks(std::string_view uploadID) const EXCLUDES(mu_);

 private:
  struct Record {
    StreamingUpload upload;
    uint64_t generation = 0;
  };

  Hub& hub_;
  mutable SharedMutex mu_;
  StringMap<Record> uploads_ GUARDED_BY(mu_);
};

class StreamingEndpoints {
 public:
  // `access` answers "may this user view the folder" (role viewer); all
  // three must outlive the endpoints.
  StreamingEndpoints(StreamingManager& streaming, sync::ChunkedUploadManager& chunks, FolderAccessChecker& access)
      : streaming_(streaming), chunks_(chunks), access_(access) {}

  // GET /api/sync/stream/active?folder_id=…: the folder's streaming
  // uploads. 400 {"error":"folder_id is required"}, 403 {"error":"forbidden"}.
  http::Response ListStreamingUploads(http::Request& req);

  // GET /api/sync/stream/{uploadID}/chunk/{index}: the bytes of an arrived
  // chunk, as application/octet-stream. 400 {"error":"invalid chunk
  // index"}; 404 "streaming upload not found", "upload not found", "chunk
  // file not found", "chunk not yet available"; 403 "forbidden".
  http::Response StreamChunkDownload(http::Request& req);

 private:
  // The folder's streaming uploads. Forbidden when the user may not view it.
  Result<std::vector<StreamingUpload>> UploadsOf(std::string_view folderID, std::string_view userID);
  // The arrived chunk's bytes, opened. NotFound at the step that found
  // nothing (no record, not arrived yet, no staging) or from the file's
  // open; Forbidden when the user may not view the upload's folder.
  Result<std::unique_ptr<ByteSource>> OpenChunk(std::string_view uploadID, int64_t index, std::string_view userID);

  StreamingManager& streaming_;
  sync::ChunkedUploadManager& chunks_;
  FolderAccessChecker& access_;
};

}  // namespace fernlow::live
