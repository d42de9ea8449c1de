// The chunk-list endpoints under /api/sync/cdc: a content's chunk list
// (content-defined chunks with their hashes), which chunks of a new list the
// server already holds in the old content, and the upload of a new content
// as a chunk list plus only the chunks the server lacks. The use cases are
// ChunkLists'; these methods read requests, ask the caller's role and write
// the replies, failures through one FailureReplies table each.
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include "http/message.h"
#include "sync/chunk_lists.h"
#include "sync/service.h"

namespace fernlow::sync {

class ChunkListHandler {
 public:
  ChunkListHandler(Service& service, ChunkLists& chunkLists, const ChunkStaging& staging)
      : service_(service), chunkLists_(chunkLists), staging_(staging) {}

  // GET and POST /api/sync/cdc/chunklist and /api/sync/cdc/chunks.
  http::Response CDCChunkList(http::Request& req);
  // POST /api/sync/cdc/diff.
  http::Response CDCDiff(http::Request& req);
  // POST /api/sync/cdc/upload.
  http::Response CDCUpload(http::Request& req);

 private:
  Service& service_;
  ChunkLists& chunkLists_;
  const ChunkStaging& staging_;  // where request parts spill, beside the staged content
};

}  // namespace fernlow::sync
