// ChunkedUploadManager: uploads that arrive as numbered chunks, one request
// per chunk, in any order. It keeps one in-memory state per upload, stages
// every chunk in a file of its own on local disk (also when contents go to
// an object store), tells when all chunks are there and hands the content
// out as one stream, and throws away staging that is finished or stale.
//
// Every upload has a directory of its own under <storage path>/chunks/;
// ChunkStaging (sync/chunk_staging.h) owns that layout and its file work.
//
// The content is put together and hashed while the chunks arrive. Each
// request copies its complete chunk into "combined" at index × chunk size
// (in the kernel, in parallel with the other requests), and whenever the
// chunk after the last folded one is there, its range of "combined" is fed
// to one running SHA-256, in index order. When the last chunk is in, the
// content and its hash are ready, so completion neither reads every byte a
// second time nor copies them again (see AssembledUpload::Staged). Places
// are known only while every chunk but the last has exactly the chunk size;
// an upload with other chunks is concatenated and hashed at assembly.
//
// An ID is reused when a path is uploaded again, and a new init replaces
// the upload under way. Every upload therefore carries a generation, and
// whatever acts on an upload it has taken (assembly, release, clean-up)
// names it by ID and generation, so it can never touch its successor.
//
// Bounds: what an upload holds in memory does not grow with the chunks it
// declares until they arrive (see ChunkBitmap), and the uploads in progress
// are bounded per user and in all, so that inits alone cannot exhaust
// memory. An init past either bound is refused; nothing is evicted.
//
// Streaming: when given an UploadStreaming, the manager tells it when an
// upload's first chunk is claimed, when each chunk is in, and when the
// upload ends for any reason (completed, replaced, cleaned up, expired),
// always naming the generation, so that no record outlives its upload.
//
// Thread-safety: every method may be called from any thread. One read/write
// lock guards the table, the chunk flags and claims; chunk bytes are written,
// placed and folded outside it, so chunks of one upload go in in parallel.
// The lock is held across directory creation and renames only (metadata
// operations), which keeps the table and the directories in agreement.
// Streaming is told outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/mutex.h"
#include "base/periodic_job.h"
#include "base/result.h"
#include "base/string_map.h"
#include "model/actor.h"
#include "storage/storage_backend.h"
#include "sync/chunk_bitmap.h"
#include "sync/chunk_staging.h"
#include "sync/upload_streaming.h"

namespace fernlow::sync {

// One upload in progress as callers see it: a copy, taken under the lock.
struct ChunkedUploadState {
  std::string UploadID;  // "upload:<folder>:<path>"
  std::string FolderID;
  std::string Path;          // normalised target path
  std::string UserID;        // who began it; the file is written in this name
  std::string DeclaredHash;  // the content's SHA-256 as the client declared it at init
  int64_t TotalSize = 0;     // declared, never checked against what arrives
  int TotalChunks = 0;
  int64_t ChunkSize = 0;                            // as settled by CreateUpload
  ChunkBitmap Received;                             // chunk i is set once completely written
  std::string TempDir;                              // the upload's staging directory
  std::chrono::system_clock::time_point CreatedAt;  // expiry counts from here
  int64_t BaseVersion = 0;                          // kept, not consulted
  bool IsConflict = false;
  uint64_t Generation = 0;  // tells this upload apart from others that carried its ID
};

struct ChunkedUploadOptions {
  // The clock that stamps CreatedAt and judges expiry; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Time between sweeps of the clean-up loop; zero runs no loop at all.
  std::chrono::milliseconds cleanupInterval = std::chrono::minutes(10);
  // Told about every upload's chunks and end; null: nothing is streamed.
  // Must outlive the manager.
  UploadStreaming* streaming = nullptr;
  // Uploads in progress that one user, and all users together, may hold;
  // an init past either is refused. An upload that replaces one of its ID
  // takes the place of the one it replaces.
  size_t maxPendingPerUser = 100;
  size_t maxPendingTotal = 10'000;
};

class ChunkedUploadManager {
 public:
  static constexpr int64_t kDefaultChunkSize = 5 * 1024 * 1024;
  // Below this, per-chunk overhead (a request, a file, a progress reply
  // listing the missing chunks) outweighs the bytes moved.
  static constexpr int64_t kMinChunkSize = 1024 * 1024;
  static constexpr int64_t kMaxChunkSize = 20 * 1024 * 1024;
  // A bit per chunk is kept in memory once chunks arrive; this bounds what
  // one init can ask for.
  static constexpr int64_t kMaxChunks = 100'000;
  static constexpr std::chrono::hours kUploadLifetime{24};

  // Use NewChunkedUploadManager.
  ChunkedUploadManager(std::string_view storagePath, ChunkedUploadOptions options);
  // Stops the clean-up loop and waits for it.
  ~ChunkedUploadManager();
  // The same, for a server that stops: a sweep in progress finishes first.
  // Idempotent; the uploads themselves go on working.
  void StopCleanup();
  ChunkedUploadManager(const ChunkedUploadManager&) = delete;
  ChunkedUploadManager& operator=(const ChunkedUploadManager&) = delete;

  // Registers an upload; chunk size 0 or less means 5 MiB, below 1 MiB is
  // raised to 1 MiB, above 20 MiB is cut to 20 MiB; a total size of 0 gives one
  // chunk. The user's own upload with the same ID is replaced and starts over
  // in a fresh, empty directory, under a new generation; another user's is left
  // alone until it completes or expires. A refused init changes nothing.
  // Errors: Invalid "too many chunks: <n> (at most 100000)", Invalid "declared
  // hash is not 64 hex digits" (either case), Conflict "upload in progress:
  // <upload id> is another user's", TooMany "too many uploads in progress: at
  // most <n> per user" (or "... <n> in all"), "create temp dir: <cause>".
  Result<ChunkedUploadState> CreateUpload(const std::string& uploadID, const std::string& folderID,
                                          const std::string& path, const std::string& userID,
                                          const std::string& declaredHash, int64_t totalSize, int64_t chunkSize,
                                          int64_t baseVersion, bool isConflict) EXCLUDES(mu_);

  // Streams one chunk to its file, for the upload that carries the ID at
  // the moment the chunk is claimed, provided the sender's user began it;
  // its announcement leaves out the sender's device. A chunk
  // that is received, or being written by another request, is refused; a
  // chunk whose stream fails leaves no file and may be sent again. Errors:
  // "upload not found: <upload id>", Forbidden "upload <upload id> belongs
  // to another user", "invalid chunk index <index> (total <n>)", "chunk
  // <index> already received", "create chunk file: <cause>", "write chunk:
  // <cause>".
  Status ReceiveChunk(std::string_view uploadID, const model::Actor& sender, int64_t chunkIndex, ByteSource& stream)
      EXCLUDES(mu_);
  // The same for a chunk that lies complete in a file on the staging file
  // system (a spilled request part): the file is renamed into place, so no
  // byte is copied. After a failure the file is still at `path`.
  Status ReceiveChunkFile(std::string_view uploadID, const model::Actor& sender, int64_t chunkIndex,
                          const std::string& path) EXCLUDES(mu_);

  // False for an unknown upload.
  bool IsComplete(std::string_view uploadID) const EXCLUDES(mu_);
  std::optional<ChunkedUploadState> GetStatus(std::string_view uploadID) const EXCLUDES(mu_);

  // The content of that generation of the upload: the chunks concatenated
  // in index order, with its hash. Errors: "upload not found: <upload
  // id>" (also when the ID now names another generation), "open chunk
  // <index>: <cause>" (a chunk is not there), "copy chunk <index>: <cause>",
  // or the staging file's own error. A
  // failure leaves the upload as it was.
  Result<std::unique_ptr<AssembledUpload>> Assemble(std::string_view uploadID, uint64_t generation) EXCLUDES(mu_);

  // Takes the complete upload that carries the ID for completion, provided
  // `userID` began it: its state for exactly one caller until it is
  // released. The taker calls Cleanup after a successful completion, or
  // ReleaseCompletion after a failed one so a later request may try again,
  // both with the generation it got. Errors: NotFound "upload not found:
  // <upload id>", Conflict "not all chunks received", Forbidden "upload
  // <upload id> belongs to another user", Conflict "upload <upload id> is
  // being completed".
  Result<ChunkedUploadState> TryTakeForCompletion(std::string_view uploadID, std::string_view userID) EXCLUDES(mu_);
  void ReleaseCompletion(std::string_view uploadID, uint64_t generation) EXCLUDES(mu_);

  // Forgets that generation of the upload and removes its staging; an ID
  // that is unknown or now names another generation is left alone.
  void Cleanup(std::string_view uploadID, uint64_t generation) EXCLUDES(mu_);

  // One pass of the clean-up loop: drops every upload older than 24 hours
  // by the clock, with its staging.
  void SweepExpired() EXCLUDES(mu_);

  // <storage path>/chunks: where staging lives (a good home for other
  // upload temp files that should meet the store's file system).
  const std::string& TempBase() const { return staging_.Root(); }
  const ChunkStaging& Staging() const { return staging_; }

  // The heap memory that per-chunk state takes across all uploads in
  // progress (flags and claims): what declared and received chunks cost.
  size_t ChunkStateBytes() const EXCLUDES(mu_);

 private:
  struct Upload;
  using Table = StringMap<std::shared_ptr<Upload>>;

  // Makes chunk `index` of the directory complete, or leaves no such chunk.
  using ChunkWriter = std::function<Status(int dirFd, const std::string& dir, int64_t index)>;
  // An upload taken out of the table, whose directory (moved aside, or ""
  // when nothing is left) is removed and whose streaming is ended once the
  // lock is released.
  struct Retired {
    std::string uploadID;
    uint64_t generation = 0;
    std::string discarded;
  };

  // Claims the chunk, lets `writeChunk` put it in place, then records it
  // and folds what it can.
  Status Receive(std::string_view uploadID, const model::Actor& sender, int64_t chunkIndex,
                 const ChunkWriter& writeChunk) EXCLUDES(mu_);
  std::shared_ptr<Upload> Find(std::string_view uploadID) const REQUIRES_SHARED(mu_);
  // The upload of that ID if it is still that generation.
  std::shared_ptr<Upload> Find(std::string_view uploadID, uint64_t generation) const REQUIRES_SHARED(mu_);
  // Puts an upload in the table and counts it against its user (no upload
  // of its ID is there).
  void Admit(std::shared_ptr<Upload> u) REQUIRES(mu_);
  // Takes the upload out of the table, marks it as gone, frees its place
  // under the bounds and moves its directory aside.
  Retired Remove(Table::iterator it) REQUIRES(mu_);
  size_t PendingOf(std::string_view userID) const REQUIRES_SHARED(mu_);
  // After unlocking: removes what Remove moved aside and ends the streaming.
  void Dispose(const Retired& r) EXCLUDES(mu_);
  // Tells streaming about a first chunk; ends the record again should the
  // upload have gone meanwhile, so a late start never outlives it.
  void StartStreaming(const Upload& u) EXCLUDES(mu_);
  // Hashes, in index order, every received chunk after the last folded one,
  // unless another thread is folding this upload already.
  void AdvanceFold(Upload& u, int dirFd) EXCLUDES(mu_);
  // Frees a chunk whose copy failed; answers whether the upload is gone.
  bool ReleaseClaim(Upload& u, int64_t index) EXCLUDES(mu_);

  mutable SharedMutex mu_;
  Table uploads_ GUARDED_BY(mu_);
  const ChunkStaging staging_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  UploadStreaming* streaming_;
  uint64_t lastGeneration_ GUARDED_BY(mu_) = 0;
  const size_t maxPendingPerUser_;
  const size_t maxPendingTotal_;
  StringMap<size_t> pendingByUser_ GUARDED_BY(mu_);  // uploads in the table per user

  // Declared last: its thread stops before the table it sweeps goes.
  PeriodicJob cleanup_;
};

// Creates <storagePath>/chunks (mode 0755; a failure is ignored, and later
// creations report it), clears whatever an earlier run left in it, and
// starts the clean-up loop.
std::unique_ptr<ChunkedUploadManager> NewChunkedUploadManager(const std::string& storagePath,
                                                              ChunkedUploadOptions options = {});

}  // namespace fernlow::sync
