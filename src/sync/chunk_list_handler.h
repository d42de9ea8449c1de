// The chunk-list endpoints under /api/sync/cdc: a content's chunk list
// (content-defined chunks with their hashes), which chunks of a new list the
// server already holds in the old content, and the upload of a new content
// as a chunk list plus only the chunks the server lacks. Chunk lists are
// kept in a CDCCache by content hash.
//
// Contents are never held whole: chunking streams the blob, and an upload
// is assembled in a staged file from the request parts and ranges of the
// old content (see content_assembly.h).
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"
#include "storage/storage_backend.h"
#include "sync/cdc_cache.h"
#include "sync/chunk_staging.h"
#include "sync/service.h"

namespace fernlow::sync {

class ChunkListHandler {
 public:
  ChunkListHandler(Service& service, storage::StorageBackend& storage, const ChunkStaging& staging, CDCCache& cache)
      : service_(service), storage_(storage), staging_(staging), cache_(cache) {}

  // GET and POST /api/sync/cdc/chunklist and /api/sync/cdc/chunks.
  http::Response CDCChunkList(http::Request& req);
  // POST /api/sync/cdc/diff.
  http::Response CDCDiff(http::Request& req);
  // POST /api/sync/cdc/upload.
  http::Response CDCUpload(http::Request& req);

 private:
  // Cuts the opened blob `hash` as content of `declaredSize` bytes (its
  // real length when nullopt) and caches the list. The declared size must
  // be the blob's length when the store knows it.
  Result<CDCCache::Entry> CutAndCache(const std::string& hash, ByteSource& blob, std::optional<int64_t> declaredSize);
  // The chunk list of a stored content, cached or cut; null when the
  // content cannot be read or cut.
  CDCCache::Entry KnownChunkList(const std::string& hash);

  Service& service_;
  storage::StorageBackend& storage_;
  const ChunkStaging& staging_;
  CDCCache& cache_;
};

}  // namespace fernlow::sync
