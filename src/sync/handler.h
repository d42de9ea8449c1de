// The upload, download, event and delete endpoints under /api/sync. The
// rules live in the sync Service and the chunk manager; these methods read
// requests, check the caller's role on the folder and write the replies.
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include "http/message.h"
#include "storage/storage_backend.h"
#include "store/event_repo.h"
#include "sync/chunked_upload.h"
#include "sync/service.h"

namespace fernlow::sync {

class Handler {
 public:
  // Chunked uploads are announced to other clients by the chunk manager
  // itself, when it was given a streaming manager. Downloads read the
  // content store directly.
  Handler(Service& service, ChunkedUploadManager& chunks, store::EventRepo events, storage::StorageBackend& storage)
      : service_(service), chunks_(chunks), events_(events), storage_(storage) {}

  http::Response UploadInit(http::Request& req);
  http::Response UploadChunk(http::Request& req);
  http::Response UploadComplete(http::Request& req);
  http::Response UploadStatus(http::Request& req);
  http::Response Download(http::Request& req);
  http::Response ListEvents(http::Request& req);
  http::Response DeleteFile(http::Request& req);

 private:
  // Assembles the complete upload this request has taken, checks it is
  // the content declared at init, stores it and writes the file; then
  // cleans up exactly that upload. The reply of the last chunk and of the
  // complete call.
  http::Response FinishUpload(const ChunkedUploadState& taken);
  // False when the caller began the upload but may no longer edit its
  // folder; the upload is then discarded.
  bool MayStillWrite(std::string_view uploadID, std::string_view userID);

  Service& service_;
  ChunkedUploadManager& chunks_;
  store::EventRepo events_;
  storage::StorageBackend& storage_;
};

}  // namespace fernlow::sync
