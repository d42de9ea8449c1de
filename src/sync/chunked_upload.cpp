#include "sync/chunked_upload.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/hex.h"
#include "base/scratch_buffer.h"
#include "base/uuid.h"

namespace fernlow::sync {

// The manager's record of one upload. `state`, `writing`, `placed`,
// `started`, `taken`, `retired` and the fold's progress fields are
// guarded by the manager's lock. `digest` is used only by the one thread
// that has set `folding`, outside the lock.
struct ChunkedUploadManager::Upload {
  ChunkedUploadState state;
  std::vector<bool> writing;  // claimed by a request whose copy is running
  // The length of each chunk also copied into "combined", at index × ChunkSize.
  std::vector<std::optional<int64_t>> placed;
  bool started = false;       // some chunk has been claimed
  bool taken = false;         // taken for completion
  bool retired = false;       // out of the table; its directory was moved aside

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
  std::condition_variable_any foldIdle;
};

namespace {

constexpr const char* kCombined = "combined";

std::string chunkName(int64_t index) { return fmt::format("chunk_{}", index); }

std::string uploadNotFound(std::string_view uploadID) { return fmt::format("upload not found: {}", uploadID); }

Error anotherUsers(std::string_view uploadID) {
  return makeError(ErrorKind::Forbidden, fmt::format("upload {} belongs to another user", uploadID));
}

bool allReceived(const ChunkedUploadState& s) {
  return std::all_of(s.Received.begin(), s.Received.end(), [](bool r) { return r; });
}

// <storage path>/chunks, joined the way a path join cleans it.
std::string stagingRoot(std::string storagePath) {
  while (storagePath.size() > 1 && storagePath.back() == '/') storagePath.pop_back();
  if (storagePath.empty()) return "chunks";
  if (storagePath == "/") return "/chunks";
  return storagePath + "/chunks";
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Opens the folded content of an upload under a private name, so that
// nothing done to the upload's directory afterwards (a new upload of the
// same ID) can change what the reader hands to the store.
Result<std::unique_ptr<AssembledUpload>> openAssembled(int dirFd, const std::string& tempDir,
                                                       const std::string& tempBase, const std::string& hash,
                                                       int64_t size) {
  std::string path = tempBase + "/assembled-" + newUuidV4();
  bool ownsPath = true;
  if (::linkat(dirFd, kCombined, AT_FDCWD, path.c_str(), 0) != 0) {
    int err = errno;
    if (err != EPERM && err != EMLINK && err != EOPNOTSUPP) {
      return fail(osError("link", tempDir + "/" + kCombined + " " + path, err));
    }
    path = tempDir + "/" + kCombined;  // no hard links on this file system: read it in place
    ownsPath = false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = osError("open", path, errno);
    if (ownsPath) ::unlink(path.c_str());
    return fail(std::move(e));
  }
  auto assembled = std::make_unique<AssembledUpload>(fd, path, hash, size, ownsPath);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != size) {
    return fail(internalError(fmt::format("assembled file {} is not {} bytes long", path, size)));
  }
  return assembled;
}

// The chunks of an upload concatenated in index order into a new private
// file and hashed on the way: the way to the content when "combined" cannot
// serve (chunks of irregular lengths, damaged staging).
Result<std::unique_ptr<AssembledUpload>> concatenateChunks(int dirFd, const std::string& tempDir,
                                                           const std::string& tempBase, int totalChunks) {
  const std::string path = tempBase + "/assembled-" + newUuidV4();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  TempFile out(fd, path);
  WriteBehind writeBehind(fd);

  Sha256 digest;
  int64_t size = 0;
  ScratchBuffer buffer;
  for (int index = 0; index < totalChunks; ++index) {
    const std::string chunkPath = tempDir + "/" + chunkName(index);
    Fd in(::openat(dirFd, chunkName(index).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(wrapError(fmt::format("open chunk {}", index), osError("open", chunkPath, errno)));
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(wrapError(fmt::format("copy chunk {}", index), osError("read", chunkPath, errno)));
      if (n == 0) break;
      digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      if (auto st = pwriteAll(fd, std::string_view(buffer.data(), static_cast<size_t>(n)), size, path); !st) {
        return fail(wrapError(fmt::format("copy chunk {}", index), st.error()));
      }
      size += n;
      writeBehind.wrote(size);
    }
  }
  return std::make_unique<AssembledUpload>(out.release(), path, digest.finishHex(), size, true);
}

}  // namespace

Result<size_t> AssembledUpload::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(osError("read", path_, errno));
  }
}

AssembledUpload::~AssembledUpload() {
  ::close(fd_);
  if (ownsPath_) ::unlink(path_.c_str());
}

ChunkedUploadManager::ChunkedUploadManager(std::string storagePath, ChunkedUploadOptions options)
    : tempBase_(stagingRoot(std::move(storagePath))),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); }),
      streaming_(options.streaming) {
  // Uploads do not survive a restart, so whatever an earlier run staged is
  // unreachable: clear it before anything new is staged.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tempBase_, ec), end; !ec && it != end; it.increment(ec)) {
    removeTree(it->path().string());
  }
  (void)mkdirAll(tempBase_, 0755);
  if (options.cleanupInterval.count() > 0) {
    loop_ = std::thread([this, interval = options.cleanupInterval] { cleanupLoop(interval); });
  }
}

ChunkedUploadManager::~ChunkedUploadManager() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void ChunkedUploadManager::cleanupLoop(std::chrono::milliseconds interval) {
  std::unique_lock lk(stopMu_);
  while (!stopCv_.wait_for(lk, interval, [this] { return stopping_; })) {
    lk.unlock();
    SweepExpired();
    lk.lock();
  }
}

std::shared_ptr<ChunkedUploadManager::Upload> ChunkedUploadManager::find(std::string_view uploadID) const {
  auto it = uploads_.find(uploadID);
  return it == uploads_.end() ? nullptr : it->second;
}

std::shared_ptr<ChunkedUploadManager::Upload> ChunkedUploadManager::find(std::string_view uploadID,
                                                                         uint64_t generation) const {
  auto u = find(uploadID);
  return u && u->state.Generation == generation ? u : nullptr;
}

std::string ChunkedUploadManager::moveAside(const std::string& dir) {
  // A rename is atomic: from here on the path is free for a new upload of
  // the same ID, while requests still working in the old directory (through
  // their descriptors) finish there and touch nothing new.
  std::string aside = tempBase_ + "/discard-" + newUuidV4();
  if (::rename(dir.c_str(), aside.c_str()) == 0) return aside;
  if (errno != ENOENT) removeTree(dir);
  return "";
}

ChunkedUploadManager::Retired ChunkedUploadManager::retire(Upload& u) {
  u.retired = true;
  u.foldIdle.notify_all();
  return {u.state.UploadID, u.state.Generation, moveAside(u.state.TempDir)};
}

void ChunkedUploadManager::dispose(const Retired& r) {
  if (!r.discarded.empty()) removeTree(r.discarded);
  if (streaming_) streaming_->StopStreaming(r.uploadID, r.generation);
}

void ChunkedUploadManager::startStreaming(const Upload& u) {
  const ChunkedUploadState& s = u.state;  // only the immutable fields are read
  streaming_->StartStreaming(s.UploadID, s.Generation, s.Path, s.FolderID, s.UserID, s.TotalChunks, s.ChunkSize,
                             s.TotalSize);
  // A retirement that came before the start above has already ended a
  // record that did not exist yet; one that comes after this check ends it.
  bool gone = false;
  {
    std::shared_lock lk(mu_);
    gone = u.retired;
  }
  if (gone) streaming_->StopStreaming(s.UploadID, s.Generation);
}

Result<ChunkedUploadState> ChunkedUploadManager::CreateUpload(const std::string& uploadID, const std::string& folderID,
                                                              const std::string& path, const std::string& userID,
                                                              const std::string& declaredHash, int64_t totalSize,
                                                              int64_t chunkSize, int64_t baseVersion,
                                                              bool isConflict) {
  const int64_t size = chunkSize <= 0 ? kDefaultChunkSize : std::clamp(chunkSize, kMinChunkSize, kMaxChunkSize);
  // Written so that no total size can overflow; zero or less gives one chunk.
  const int64_t count = totalSize <= 0 ? 1 : (totalSize - 1) / size + 1;
  if (count > kMaxChunks) return fail(invalidError(fmt::format("too many chunks: {} (at most {})", count, kMaxChunks)));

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
  s.Received.assign(static_cast<size_t>(count), false);
  s.TempDir = tempBase_ + "/" + sha256Hex(uploadID);
  s.CreatedAt = clock_();
  s.BaseVersion = baseVersion;
  s.IsConflict = isConflict;
  u->writing.assign(static_cast<size_t>(count), false);
  u->placed.assign(static_cast<size_t>(count), std::nullopt);

  std::optional<Retired> replaced;
  std::string discarded;
  Result<bool> made = false;
  ChunkedUploadState created;  // copied under the lock: chunks may arrive as soon as it is released
  {
    std::unique_lock lk(mu_);
    s.Generation = ++lastGeneration_;
    // A new upload always starts in an empty directory of its own; what the
    // previous upload of this ID (or an earlier run) left goes aside.
    if (auto it = uploads_.find(uploadID); it != uploads_.end()) {
      replaced = retire(*it->second);
      uploads_.erase(it);
    } else {
      discarded = moveAside(s.TempDir);
    }
    made = mkdirAll(s.TempDir, 0755);
    if (made) {
      uploads_.insert_or_assign(uploadID, u);
      created = s;
    }
  }
  if (replaced) dispose(*replaced);
  if (!discarded.empty()) removeTree(discarded);
  if (!made) return fail(wrapError("create temp dir", made.error()));
  return created;
}

bool ChunkedUploadManager::releaseClaim(Upload& u, int64_t index) {
  std::unique_lock lk(mu_);
  u.writing[static_cast<size_t>(index)] = false;
  return u.retired;
}

Status ChunkedUploadManager::ReceiveChunk(std::string_view uploadID, std::string_view userID, int64_t chunkIndex,
                                          ByteSource& stream) {
  // The bytes go to a name of their own and become the chunk by a rename
  // once complete, so a body that breaks off never leaves a chunk file.
  return receive(uploadID, userID, chunkIndex, [&](int dirFd, const std::string& dir, const std::string& name) {
    const std::string partial = name + ".partial";
    const std::string partialPath = dir + "/" + partial;
    Fd out(::openat(dirFd, partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return Status(fail(wrapError("create chunk file", osError("open", partialPath, errno))));
    auto failWrite = [&](const Error& e) -> Status {
      out.reset();
      ::unlinkat(dirFd, partial.c_str(), 0);
      return fail(wrapError("write chunk", e));
    };
    ScratchBuffer buffer;
    for (;;) {
      auto n = stream.read(buffer.data(), buffer.size());
      if (!n) return failWrite(n.error());
      if (*n == 0) break;
      if (auto st = writeAll(out.get(), std::string_view(buffer.data(), *n), partialPath); !st) {
        return failWrite(st.error());
      }
    }
    if (!out.reset()) return failWrite(osError("close", partialPath, errno));
    if (::renameat(dirFd, partial.c_str(), dirFd, name.c_str()) != 0) {
      return failWrite(osError("rename", partialPath + " " + dir + "/" + name, errno));
    }
    return Status{};
  });
}

Status ChunkedUploadManager::ReceiveChunkFile(std::string_view uploadID, std::string_view userID, int64_t chunkIndex,
                                              const std::string& path) {
  return receive(uploadID, userID, chunkIndex, [&](int dirFd, const std::string& dir, const std::string& name) {
    if (::renameat(AT_FDCWD, path.c_str(), dirFd, name.c_str()) != 0) {
      return Status(fail(wrapError("write chunk", osError("rename", path + " " + dir + "/" + name, errno))));
    }
    return Status{};
  });
}

Status ChunkedUploadManager::receive(std::string_view uploadID, std::string_view userID, int64_t chunkIndex,
                                     const ChunkWriter& writeChunk) {
  std::shared_ptr<Upload> u;
  bool first = false;
  int dirFd = -1;
  {
    std::unique_lock lk(mu_);
    u = find(uploadID);
    if (!u) return fail(notFoundError(uploadNotFound(uploadID)));
    // Checked here, under the lock, so the owner is that of the upload the
    // chunk is then written to, even if the ID is begun again meanwhile.
    if (u->state.UserID != userID) return fail(anotherUsers(uploadID));
    const int total = u->state.TotalChunks;
    if (chunkIndex < 0 || chunkIndex >= total) {
      return fail(invalidError(fmt::format("invalid chunk index {} (total {})", chunkIndex, total)));
    }
    const auto i = static_cast<size_t>(chunkIndex);
    if (u->state.Received[i] || u->writing[i]) {
      return fail(makeError(ErrorKind::Conflict, fmt::format("chunk {} already received", chunkIndex)));
    }
    // Opened under the lock, the descriptor is this upload's directory for
    // good, even if the upload is replaced or cleaned up meanwhile.
    dirFd = ::open(u->state.TempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return fail(wrapError("create chunk file", osError("open", u->state.TempDir, errno)));
    u->writing[i] = true;
    first = !u->started;
    u->started = true;
  }
  Fd dir(dirFd);
  if (first && streaming_) startStreaming(*u);

  if (auto st = writeChunk(dir.get(), u->state.TempDir, chunkName(chunkIndex)); !st) {
    // The upload was replaced or cleaned up under the copy, which is why
    // its files may be gone: say so rather than report the symptom.
    if (releaseClaim(*u, chunkIndex)) return fail(notFoundError(uploadNotFound(uploadID)));
    return st;
  }
  const std::optional<int64_t> placed = placeChunk(*u, dir.get(), chunkIndex);

  {
    std::unique_lock lk(mu_);
    const auto i = static_cast<size_t>(chunkIndex);
    u->writing[i] = false;
    if (u->retired) return fail(notFoundError(uploadNotFound(uploadID)));
    u->state.Received[i] = true;
    u->placed[i] = placed;
  }
  if (streaming_) streaming_->ChunkAvailable(uploadID, u->state.Generation, static_cast<int>(chunkIndex));
  advanceFold(*u, dir.get());
  return {};
}

std::optional<int64_t> ChunkedUploadManager::placeChunk(const Upload& u, int dirFd, int64_t index) {
  // Places are known in advance only while every chunk but the last is
  // exactly the chunk size; any other chunk is left to concatenation.
  Fd in(::openat(dirFd, chunkName(index).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return std::nullopt;
  const bool last = index == u.state.TotalChunks - 1;
  if (!last && st.st_size != u.state.ChunkSize) return std::nullopt;
  Fd out(::openat(dirFd, kCombined, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::nullopt;
  const int64_t offset = index * u.state.ChunkSize;
  if (!copyFileRange(in.get(), 0, out.get(), offset, st.st_size)) return std::nullopt;
  // Handed to the disk now, so the flush before the store takes the file
  // finds little left to do.
  ::sync_file_range(out.get(), offset, st.st_size, SYNC_FILE_RANGE_WRITE);
  return st.st_size;
}

void ChunkedUploadManager::advanceFold(Upload& u, int dirFd) {
  for (;;) {
    int64_t offset = 0, size = 0;
    {
      std::unique_lock lk(mu_);
      if (u.retired || u.folding || u.foldStopped || u.foldNext >= u.state.TotalChunks ||
          !u.state.Received[static_cast<size_t>(u.foldNext)]) {
        return;
      }
      const auto next = static_cast<size_t>(u.foldNext);
      if (!u.placed[next]) {
        u.foldStopped = true;
        return;
      }
      u.folding = true;
      offset = u.foldedBytes;  // == foldNext × ChunkSize: every chunk before was placed
      size = *u.placed[next];
    }
    // Hashing what "combined" holds makes the hash that of the very bytes
    // the store will take.
    Fd combined(::openat(dirFd, kCombined, O_RDONLY | O_CLOEXEC));
    Status folded = combined.get() < 0 ? Status(fail(osError("open", kCombined, errno)))
                                       : hashFileRange(combined.get(), offset, size, u.digest, kCombined);
    {
      std::unique_lock lk(mu_);
      u.folding = false;
      if (folded) {
        u.foldedBytes += size;
        if (++u.foldNext == u.state.TotalChunks) u.contentHash = u.digest.finishHex();
      } else {
        u.foldStopped = true;
      }
    }
    u.foldIdle.notify_all();
    if (!folded) return;
  }
}

bool ChunkedUploadManager::IsComplete(std::string_view uploadID) const {
  std::shared_lock lk(mu_);
  auto u = find(uploadID);
  if (!u) return false;
  return allReceived(u->state);
}

std::optional<ChunkedUploadState> ChunkedUploadManager::GetStatus(std::string_view uploadID) const {
  std::shared_lock lk(mu_);
  auto u = find(uploadID);
  if (!u) return std::nullopt;
  return u->state;
}

Result<std::unique_ptr<AssembledUpload>> ChunkedUploadManager::Assemble(std::string_view uploadID,
                                                                       uint64_t generation) {
  std::shared_ptr<Upload> u;
  int dirFd = -1;
  {
    std::shared_lock lk(mu_);
    u = find(uploadID, generation);
    if (!u) return fail(notFoundError(uploadNotFound(uploadID)));
    dirFd = ::open(u->state.TempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return fail(osError("open", u->state.TempDir, errno));
  }
  Fd dir(dirFd);
  const std::string& tempDir = u->state.TempDir;

  // Normally every chunk was placed and folded as it arrived and this finds
  // the work done (or waits for a fold running in another request). Else
  // the chunk files are concatenated and hashed here.
  for (;;) {
    advanceFold(*u, dir.get());
    std::unique_lock lk(mu_);
    u->foldIdle.wait(lk, [&] { return !u->folding || u->retired; });
    if (u->retired) return fail(notFoundError(uploadNotFound(uploadID)));
    if (u->foldNext == u->state.TotalChunks) {
      const std::string hash = u->contentHash;
      const int64_t size = u->foldedBytes;
      lk.unlock();
      if (auto assembled = openAssembled(dir.get(), tempDir, tempBase_, hash, size)) return assembled;
      break;  // "combined" is not what the fold saw: build the content anew
    }
    if (u->foldStopped || !u->state.Received[static_cast<size_t>(u->foldNext)]) break;
  }
  return concatenateChunks(dir.get(), tempDir, tempBase_, u->state.TotalChunks);
}

Result<ChunkedUploadState> ChunkedUploadManager::TryTakeForCompletion(std::string_view uploadID,
                                                                      std::string_view userID) {
  std::unique_lock lk(mu_);
  auto u = find(uploadID);
  if (!u) return fail(notFoundError(uploadNotFound(uploadID)));
  if (!allReceived(u->state)) return fail(makeError(ErrorKind::Conflict, "not all chunks received"));
  if (u->state.UserID != userID) return fail(anotherUsers(uploadID));
  if (u->taken) return fail(makeError(ErrorKind::Conflict, fmt::format("upload {} is being completed", uploadID)));
  u->taken = true;
  return u->state;
}

void ChunkedUploadManager::ReleaseCompletion(std::string_view uploadID, uint64_t generation) {
  std::unique_lock lk(mu_);
  if (auto u = find(uploadID, generation)) u->taken = false;
}

void ChunkedUploadManager::Cleanup(std::string_view uploadID, uint64_t generation) {
  Retired retired;
  {
    std::unique_lock lk(mu_);
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end() || it->second->state.Generation != generation) return;
    retired = retire(*it->second);
    uploads_.erase(it);
  }
  dispose(retired);
}

void ChunkedUploadManager::SweepExpired() {
  std::vector<Retired> retired;
  {
    std::unique_lock lk(mu_);
    const auto now = clock_();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (now - it->second->state.CreatedAt > kUploadLifetime) {
        retired.push_back(retire(*it->second));
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : retired) dispose(r);
}

std::unique_ptr<ChunkedUploadManager> NewChunkedUploadManager(const std::string& storagePath,
                                                              ChunkedUploadOptions options) {
  return std::make_unique<ChunkedUploadManager>(storagePath, std::move(options));
}

}  // namespace fernlow::sync
