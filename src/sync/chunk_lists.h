// ChunkLists: the use cases of the chunk-list endpoints. A content's chunk
// list (content-defined chunks with their hashes), kept in a CDCCache by
// content hash; which chunks of a new list the old content already holds;
// and a new content stored from a chunk list plus only the chunks the
// server lacks.
//
// Contents are never held whole: chunking streams the blob, and an upload
// is assembled in a staged file from the request parts and ranges of the
// current content (see content_assembly.h), then stored through the sync
// Service under its rule (the blob first, the row and its event in one
// transaction).
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "delta/cdc.h"
#include "http/multipart.h"
#include "model/actor.h"
#include "model/file.h"
#include "storage/storage_backend.h"
#include "sync/cdc_cache.h"
#include "sync/chunk_staging.h"
#include "sync/service.h"

namespace fernlow::sync {

// A new content as a chunk list: the chunks the server lacks come as the
// request parts "chunk_<index>", the others (`matching`) from the current
// file at the path.
struct ChunkListUpload {
  std::string path;  // as the client sent it, already validated
  std::string folderID;
  model::Actor actor;  // the user holds role editor on the folder
  delta::CDCResult chunkList;
  std::vector<int64_t> matching;
};

// Which chunks of a new list the old content holds (indexes into the list).
struct ChunkListDiff {
  std::vector<int64_t> matching, missing;
};

class ChunkLists {
 public:
  // Every collaborator must outlive the object.
  ChunkLists(Service& service, storage::StorageBackend& storage, const ChunkStaging& staging, CDCCache& cache)
      : service_(service), storage_(storage), staging_(staging), cache_(cache) {}

  // The chunk list of the content, when the user may read it: the cached
  // one, else the content cut as `declaredSize` bytes (which must be its
  // length) and cached. Errors: Forbidden "forbidden"; the store's at
  // Open; Invalid "declared size <size> differs from the content's <n> bytes";
  // the cut's.
  Result<CDCCache::Entry> ChunkListOf(const std::string& hash, int64_t declaredSize, std::string_view userID);

  // Matching means "the upload can take it from the old content": only
  // chunks of that content count. A content that cannot be read or cut
  // offers none, and every chunk is to be sent. Errors: Forbidden
  // "forbidden" when the user may not read the old content.
  Result<ChunkListDiff> Diff(const std::string& oldHash, std::span<const delta::CDCChunk> newChunks,
                             std::string_view userID);

  // Checks every part sent against its chunk's hash before anything is written,
  // assembles the content and stores it as the file at the path (normalised for
  // the folder); then caches its chunk list. Errors, each at its Stage: at
  // Parts, Invalid "missing chunk data for chunk_<index>", "chunk <index> hash
  // mismatch: expected <hash>, got <hash>", "assembled file size mismatch", or
  // "failed to read chunk <index>"; at OldPiece, "could not retrieve matching
  // chunk <index> data" (with the cause below it when the old content could not
  // be read); at Assembly, the staged file's; then those of
  // Service::CompleteUpload.
  Result<model::File> Store(ChunkListUpload upload, http::MultipartForm& form);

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
