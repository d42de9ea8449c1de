#include "sync/chunked_upload.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/check.h"
#include "base/file_io.h"
#include "base/hex.h"

namespace fernlow::sync {

// The manager's record of one upload. `state`, `writing`, `lastLength`,
// `started`, `announced`, `unannounced`, `taken`, `retired` and the fold's
// progress fields are guarded
// by the manager's lock (said here: from this struct the analysis cannot
// name the manager's lock). `digest` is used only by the one thread that
// has set `folding`, outside the lock.
struct ChunkedUploadManager::Upload {
  ChunkedUploadState state;
  // Chunks claimed by a request whose copy is running: one entry per such
  // request, never one per declared chunk.
  std::vector<int64_t> writing;
  // A placed chunk is copied into "combined" at index × ChunkSize, and all
  // but the last are exactly ChunkSize long: only the last one's length is
  // kept (once it is in). A chunk that is not placed stops the fold.
  int64_t lastLength = 0;
  bool started = false;  // some chunk has been claimed
  // The streaming record exists (the first claimant started it). Chunks in
  // before that are kept in `unannounced`, each with the device that sent
  // it, for the first claimant to tell, so that no chunk is told before
  // the start and none is lost.
  bool announced = false;
  struct Arrived {
    int64_t index;
    std::string senderDevice;
  };
  std::vector<Arrived> unannounced;
  bool taken = false;    // taken for completion
  bool retired = false;  // out of the table; its directory was moved aside

  // Chunks [0, foldNext) of "combined" (foldedBytes long) are fed to
  // `digest`, in index order. A received chunk that was not placed, or a
  // failed read, stops the fold for good: Assemble then concatenates the
  // chunk files itself.
  int foldNext = 0;
  bool folding = false;
  bool foldStopped = false;
  int64_t foldedBytes = 0;
  Sha256 digest;
  std::string contentHash;  // once foldNext == TotalChunks
  CondVar foldIdle;         // waited on with the manager's lock held exclusively

  bool Writing(int64_t index) const { return std::find(writing.begin(), writing.end(), index) != writing.end(); }
  void StopWriting(int64_t index) { std::erase(writing, index); }
};

namespace {

std::string UploadNotFound(std::string_view uploadID) { return fmt::format("upload not found: {}", uploadID); }

Error AnotherUsers(std::string_view uploadID) {
  return ForbiddenError(fmt::format("upload {} belongs to another user", uploadID));
}

// A SHA-256 as a client may write it: 64 hex digits, in either case.
bool IsDeclarableHash(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

ChunkedUploadManager::ChunkedUploadManager(std::string_view storagePath, ChunkedUploadOptions options)
    : staging_(storagePath),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); }),
      streaming_(options.streaming),
      maxPendingPerUser_(options.maxPendingPerUser),
      maxPendingTotal_(options.maxPendingTotal),
      cleanup_(options.cleanupInterval, [this] { SweepExpired(); }) {
  // Uploads do not survive a restart: clear what an earlier run staged
  // before anything new is staged.
  staging_.Reset();
  if (options.cleanupInterval.count() > 0) cleanup_.Start();
}

ChunkedUploadManager::~ChunkedUploadManager() { StopCleanup(); }

void ChunkedUploadManager::StopCleanup() { cleanup_.Stop(); }

std::shared_ptr<ChunkedUploadManager::Upload> ChunkedUploadManager::Find(std::string_view uploadID) const {
  auto it = uploads_.find(uploadID);
  return it == uploads_.end() ? nullptr : it->second;
}

std::shared_ptr<ChunkedUploadManager::Upload> ChunkedUploadManager::Find(std::string_view uploadID,
                                                                         uint64_t generation) const {
  auto u = Find(uploadID);
  return u && u->state.Generation == generation ? u : nullptr;
}

void ChunkedUploadManager::Admit(std::shared_ptr<Upload> u) {
  // Else the upload would be counted against its user without going in.
  FERNLOW_DCHECK(!uploads_.contains(u->state.UploadID));
  ++pendingByUser_[u->state.UserID];
  std::string id = u->state.UploadID;
  uploads_.emplace(std::move(id), std::move(u));
}

ChunkedUploadManager::Retired ChunkedUploadManager::Remove(Table::iterator it) {
  std::shared_ptr<Upload> u = std::move(it->second);
  uploads_.erase(it);
  if (auto owner = pendingByUser_.find(u->state.UserID); owner != pendingByUser_.end() && --owner->second == 0) {
    pendingByUser_.erase(owner);
  }
  u->retired = true;
  u->foldIdle.NotifyAll();
  return {u->state.UploadID, u->state.Generation, staging_.MoveAside(u->state.TempDir)};
}

void ChunkedUploadManager::Dispose(const Retired& r) {
  if (!r.discarded.empty()) ChunkStaging::RemoveTree(r.discarded);
  if (streaming_) streaming_->StopStreaming(r.uploadID, r.generation);
}

void ChunkedUploadManager::StartStreaming(const Upload& u) {
  const ChunkedUploadState& s = u.state;  // only the immutable fields are read
  streaming_->StartStreaming(s.UploadID, s.Generation, s.Path, s.FolderID, s.UserID, s.TotalChunks, s.ChunkSize,
                             s.TotalSize);
  // A retirement that came before the start above has already ended a
  // record that did not exist yet; one that comes after this check ends it.
  bool gone = false;
  {
    ReaderLock lk(mu_);
    gone = u.retired;
  }
  if (gone) streaming_->StopStreaming(s.UploadID, s.Generation);
}

Result<ChunkedUploadState> ChunkedUploadManager::CreateUpload(const std::string& uploadID, const std::string& folderID,
                                                              const std::string& path, const std::string& userID,
                                                              const std::string& declaredHash, int64_t totalSize,
                                                              int64_t chunkSize, int64_t baseVersion, bool isConflict) {
  const int64_t size = chunkSize <= 0 ? kDefaultChunkSize : std::clamp(chunkSize, kMinChunkSize, kMaxChunkSize);
  // Written so that no total size can overflow; zero or less gives one chunk.
  const int64_t count = totalSize <= 0 ? 1 : (totalSize - 1) / size + 1;
  if (count > kMaxChunks) return Fail(InvalidError(fmt::format("too many chunks: {} (at most {})", count, kMaxChunks)));
  // Content is completed only when its hash is the declared one, so any
  // other text could never complete; kept for a day, it could also be as
  // long as a request body.
  if (!IsDeclarableHash(declaredHash)) return Fail(InvalidError("declared hash is not 64 hex digits"));

  auto u = std::make_shared<Upload>();
  ChunkedUploadState& s = u->state;
  s.UploadID = uploadID;
  s.FolderID = folderID;
  s.Path = path;
  s.UserID = userID;
  s.DeclaredHash = declaredHash;
  s.TotalSize = totalSize;
  s.TotalChunks = static_cast<int>(count);
  s.ChunkSize = size;
  s.Received = ChunkBitmap(static_cast<size_t>(count));
  s.TempDir = staging_.UploadDir(uploadID);
  s.CreatedAt = clock_();
  s.BaseVersion = baseVersion;
  s.IsConflict = isConflict;

  std::optional<Retired> replaced;
  std::string discarded;
  Result<bool> made = false;
  ChunkedUploadState created;  // copied under the lock: chunks may arrive as soon as it is released
  {
    WriterLock lk(mu_);
    auto it = uploads_.find(uploadID);
    // An upload that replaces one of its ID takes that one's place.
    const bool replacing = it != uploads_.end();
    // Another user's upload of the path in progress is never cut short by
    // this one: it goes on until it completes or expires.
    if (replacing && it->second->state.UserID != userID &&
        s.CreatedAt - it->second->state.CreatedAt <= kUploadLifetime) {
      return Fail(ConflictError(fmt::format("upload in progress: {} is another user's", uploadID)));
    }
    if (!replacing && uploads_.size() >= maxPendingTotal_) {
      return Fail(TooManyError(fmt::format("too many uploads in progress: at most {} in all", maxPendingTotal_)));
    }
    if (!(replacing && it->second->state.UserID == userID) && PendingOf(userID) >= maxPendingPerUser_) {
      return Fail(TooManyError(fmt::format("too many uploads in progress: at most {} per user", maxPendingPerUser_)));
    }
    s.Generation = ++lastGeneration_;
    // A new upload always starts in an empty directory of its own; what the
    // previous upload of this ID (or an earlier run) left goes aside.
    if (replacing) {
      replaced = Remove(it);
    } else {
      discarded = staging_.MoveAside(s.TempDir);
    }
    made = MkdirAll(s.TempDir, 0755);
    if (made) {
      created = s;
      Admit(std::move(u));
    }
  }
  if (replaced) Dispose(*replaced);
  if (!discarded.empty()) ChunkStaging::RemoveTree(discarded);
  if (!made) return Fail(WrapError("create temp dir", made.error()));
  return created;
}

bool ChunkedUploadManager::ReleaseClaim(Upload& u, int64_t index) {
  WriterLock lk(mu_);
  u.StopWriting(index);
  return u.retired;
}

Status ChunkedUploadManager::ReceiveChunk(std::string_view uploadID, const model::Actor& sender, int64_t chunkIndex,
                                          ByteSource& stream) {
  return Receive(uploadID, sender, chunkIndex, [&](int dirFd, const std::string& dir, int64_t index) {
    return ChunkStaging::WriteChunk(dirFd, dir, index, stream);
  });
}

Status ChunkedUploadManager::ReceiveChunkFile(std::string_view uploadID, const model::Actor& sender, int64_t chunkIndex,
                                              const std::string& path) {
  return Receive(uploadID, sender, chunkIndex, [&](int dirFd, const std::string& dir, int64_t index) {
    return ChunkStaging::AdoptChunk(dirFd, dir, index, path);
  });
}

Status ChunkedUploadManager::Receive(std::string_view uploadID, const model::Actor& sender, int64_t chunkIndex,
                                     const ChunkWriter& writeChunk) {
  std::shared_ptr<Upload> u;
  bool first = false;
  Fd dir(-1);
  {
    WriterLock lk(mu_);
    u = Find(uploadID);
    if (!u) return Fail(NotFoundError(UploadNotFound(uploadID)));
    // Checked here, under the lock, so the owner is that of the upload the
    // chunk is then written to, even if the ID is begun again meanwhile.
    if (u->state.UserID != sender.UserID) return Fail(AnotherUsers(uploadID));
    const int total = u->state.TotalChunks;
    if (chunkIndex < 0 || chunkIndex >= total) {
      return Fail(InvalidError(fmt::format("invalid chunk index {} (total {})", chunkIndex, total)));
    }
    const auto i = static_cast<size_t>(chunkIndex);
    if (u->state.Received[i] || u->Writing(chunkIndex)) {
      return Fail(ConflictError(fmt::format("chunk {} already received", chunkIndex)));
    }
    // Opened under the lock, the descriptor is this upload's directory for
    // good, even if the upload is replaced or cleaned up meanwhile.
    auto opened = ChunkStaging::OpenUploadDir(u->state.TempDir);
    if (!opened) return Fail(WrapError("create chunk file", opened.error()));
    dir = std::move(*opened);
    u->writing.push_back(chunkIndex);
    first = !u->started;
    u->started = true;
  }
  if (first && streaming_) {
    StartStreaming(*u);
    std::vector<Upload::Arrived> early;
    {
      WriterLock lk(mu_);
      u->announced = true;
      early.swap(u->unannounced);
    }
    for (const auto& chunk : early) {
      streaming_->ChunkAvailable(uploadID, u->state.Generation, static_cast<int>(chunk.index), chunk.senderDevice);
    }
  }

  if (auto st = writeChunk(dir.Get(), u->state.TempDir, chunkIndex); !st) {
    // The upload was replaced or cleaned up under the copy, which is why
    // its files may be gone: say so rather than report the symptom.
    if (ReleaseClaim(*u, chunkIndex)) return Fail(NotFoundError(UploadNotFound(uploadID)));
    return st;
  }
  const std::optional<int64_t> placed =
      ChunkStaging::PlaceChunk(dir.Get(), chunkIndex, u->state.ChunkSize, chunkIndex == u->state.TotalChunks - 1);

  bool tell = false;
  {
    WriterLock lk(mu_);
    u->StopWriting(chunkIndex);
    if (u->retired) return Fail(NotFoundError(UploadNotFound(uploadID)));
    u->state.Received.Set(static_cast<size_t>(chunkIndex));
    // The fold cannot pass a chunk that "combined" lacks: it stops now
    // rather than when it gets there.
    if (!placed) u->foldStopped = true;
    else if (chunkIndex == u->state.TotalChunks - 1) u->lastLength = *placed;
    tell = u->announced || !streaming_;
    if (!tell) u->unannounced.push_back({chunkIndex, sender.DeviceID});
  }
  if (streaming_ && tell) {
    streaming_->ChunkAvailable(uploadID, u->state.Generation, static_cast<int>(chunkIndex), sender.DeviceID);
  }
  AdvanceFold(*u, dir.Get());
  return {};
}

void ChunkedUploadManager::AdvanceFold(Upload& u, int dirFd) {
  for (;;) {
    int64_t offset = 0, size = 0;
    {
      WriterLock lk(mu_);
      if (u.retired || u.folding || u.foldStopped || u.foldNext >= u.state.TotalChunks ||
          !u.state.Received[static_cast<size_t>(u.foldNext)]) {
        return;
      }
      u.folding = true;
      // Every chunk before was placed, at its index × ChunkSize.
      FERNLOW_DCHECK(u.foldedBytes == u.foldNext * u.state.ChunkSize);
      offset = u.foldedBytes;
      size = u.foldNext == u.state.TotalChunks - 1 ? u.lastLength : u.state.ChunkSize;
    }
    // Hashing what "combined" holds makes the hash that of the very bytes
    // the store will take.
    Status folded = ChunkStaging::HashCombined(dirFd, offset, size, u.digest);
    {
      WriterLock lk(mu_);
      u.folding = false;
      if (folded) {
        u.foldedBytes += size;
        if (++u.foldNext == u.state.TotalChunks) u.contentHash = u.digest.FinishHex();
      } else {
        u.foldStopped = true;
      }
    }
    u.foldIdle.NotifyAll();
    if (!folded) return;
  }
}

bool ChunkedUploadManager::IsComplete(std::string_view uploadID) const {
  ReaderLock lk(mu_);
  auto u = Find(uploadID);
  if (!u) return false;
  return u->state.Received.All();
}

std::optional<ChunkedUploadState> ChunkedUploadManager::GetStatus(std::string_view uploadID) const {
  ReaderLock lk(mu_);
  auto u = Find(uploadID);
  if (!u) return std::nullopt;
  return u->state;
}

Result<std::unique_ptr<AssembledUpload>> ChunkedUploadManager::Assemble(std::string_view uploadID,
                                                                        uint64_t generation) {
  std::shared_ptr<Upload> u;
  Fd dir(-1);
  {
    ReaderLock lk(mu_);
    u = Find(uploadID, generation);
    if (!u) return Fail(NotFoundError(UploadNotFound(uploadID)));
    auto opened = ChunkStaging::OpenUploadDir(u->state.TempDir);
    if (!opened) return Fail(opened.error());
    dir = std::move(*opened);
  }
  const std::string& tempDir = u->state.TempDir;

  // Normally every chunk was placed and folded as it arrived and this finds
  // the work done (or waits for a fold running in another request). Else
  // the chunk files are concatenated and hashed here.
  for (;;) {
    AdvanceFold(*u, dir.Get());
    WriterLock lk(mu_);
    while (u->folding && !u->retired) u->foldIdle.Wait(mu_);
    if (u->retired) return Fail(NotFoundError(UploadNotFound(uploadID)));
    if (u->foldNext == u->state.TotalChunks) {
      const std::string hash = u->contentHash;
      const int64_t size = u->foldedBytes;
      lk.Unlock();
      if (auto assembled = staging_.OpenCombined(dir.Get(), tempDir, hash, size)) return assembled;
      break;  // "combined" is not what the fold saw: build the content anew
    }
    if (u->foldStopped || !u->state.Received[static_cast<size_t>(u->foldNext)]) break;
  }
  return staging_.ConcatenateChunks(dir.Get(), tempDir, u->state.TotalChunks);
}

Result<ChunkedUploadState> ChunkedUploadManager::TryTakeForCompletion(std::string_view uploadID,
                                                                      std::string_view userID) {
  WriterLock lk(mu_);
  auto u = Find(uploadID);
  if (!u) return Fail(NotFoundError(UploadNotFound(uploadID)));
  if (!u->state.Received.All()) return Fail(ConflictError("not all chunks received"));
  if (u->state.UserID != userID) return Fail(AnotherUsers(uploadID));
  if (u->taken) return Fail(ConflictError(fmt::format("upload {} is being completed", uploadID)));
  u->taken = true;
  return u->state;
}

void ChunkedUploadManager::ReleaseCompletion(std::string_view uploadID, uint64_t generation) {
  WriterLock lk(mu_);
  if (auto u = Find(uploadID, generation)) u->taken = false;
}

void ChunkedUploadManager::Cleanup(std::string_view uploadID, uint64_t generation) {
  Retired retired;
  {
    WriterLock lk(mu_);
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end() || it->second->state.Generation != generation) return;
    retired = Remove(it);
  }
  Dispose(retired);
}

void ChunkedUploadManager::SweepExpired() {
  std::vector<Retired> retired;
  {
    WriterLock lk(mu_);
    const auto now = clock_();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      auto next = std::next(it);
      if (now - it->second->state.CreatedAt > kUploadLifetime) retired.push_back(Remove(it));
      it = next;
    }
  }
  for (const auto& r : retired) Dispose(r);
}

size_t ChunkedUploadManager::ChunkStateBytes() const {
  ReaderLock lk(mu_);
  size_t bytes = 0;
  for (const auto& [id, u] : uploads_) bytes += u->state.Received.HeapBytes() + u->writing.capacity() * sizeof(int64_t);
  return bytes;
}

size_t ChunkedUploadManager::PendingOf(std::string_view userID) const {
  auto it = pendingByUser_.find(userID);
  return it == pendingByUser_.end() ? 0 : it->second;
}

std::unique_ptr<ChunkedUploadManager> NewChunkedUploadManager(const std::string& storagePath,
                                                              ChunkedUploadOptions options) {
  return std::make_unique<ChunkedUploadManager>(storagePath, std::move(options));
}

}  // namespace fernlow::sync
