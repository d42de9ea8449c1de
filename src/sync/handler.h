// The upload, download, event and delete endpoints under /api/sync. The
// rules live in the sync Service and the chunk manager; these methods read
// requests, check the caller's role on the folder and write the replies.
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include "http/message.h"
#include "store/event_repo.h"
#include "sync/chunked_upload.h"
#include "sync/service.h"
#include "sync/upload_streaming.h"

namespace fernlow::sync {

class Handler {
 public:
  // `streaming` may be null: chunked uploads are then not announced.
  Handler(Service& service, ChunkedUploadManager& chunks, UploadStreaming* streaming, store::EventRepo events)
      : service_(service), chunks_(chunks), streaming_(streaming), events_(events) {}

  http::Response UploadInit(http::Request& req);
  http::Response UploadChunk(http::Request& req);
  http::Response UploadComplete(http::Request& req);
  http::Response UploadStatus(http::Request& req);
  http::Response Download(http::Request& req);
  http::Response ListEvents(http::Request& req);
  http::Response DeleteFile(http::Request& req);

 private:
  // Assembles a complete upload this request has taken, stores it and
  // writes the file; the reply of the last chunk and of the complete call.
  http::Response finishUpload(std::string_view uploadID);

  Service& service_;
  ChunkedUploadManager& chunks_;
  UploadStreaming* streaming_;
  store::EventRepo events_;
};

}  // namespace fernlow::sync
