// The upload, download, event and delete endpoints under /api/sync, and
// the deletion of a file by its ID under /api/files. The
// rules live in the sync Service, the chunk manager and UploadCompletion;
// these methods read requests, ask the caller's role on the folder and
// write the replies, failures through one FailureReplies table each.
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <cstdint>
#include <string>

#include "http/message.h"
#include "http/multipart.h"
#include "sync/chunked_upload.h"
#include "sync/service.h"
#include "sync/upload_completion.h"

namespace fernlow::sync {

// The most events one page of GET /events holds; a larger limit asks for
// this many.
inline constexpr int64_t kMaxEventPage = 10000;

class Handler {
 public:
  // Chunked uploads are announced to other clients by the chunk manager
  // itself, when it was given a streaming manager.
  Handler(Service& service, ChunkedUploadManager& chunks, UploadCompletion& uploads)
      : service_(service), chunks_(chunks), uploads_(uploads) {}

  http::Response UploadInit(http::Request& req);
  http::Response UploadChunk(http::Request& req);
  http::Response UploadComplete(http::Request& req);
  http::Response UploadStatus(http::Request& req);
  // GET and HEAD /download/{hash}: the content with its length, entity
  // tag and ranges (http::ServeContent).
  http::Response Download(http::Request& req);
  http::Response ListEvents(http::Request& req);
  http::Response DeleteFile(http::Request& req);
  // DELETE /api/files/{id}: DeleteFile for the file of that ID, with its
  // role check and its replies.
  http::Response DeleteFileByID(http::Request& req);

 private:
  // The chunk of a chunked upload in `data`, and what follows it.
  http::Response ReceiveChunk(http::Request& req, http::MultipartForm& form, http::FormFile& data,
                              const std::string& uploadID, int64_t index);

  Service& service_;
  ChunkedUploadManager& chunks_;
  UploadCompletion& uploads_;
};

}  // namespace fernlow::sync
