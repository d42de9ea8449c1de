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
#include "base/uuid.h"

namespace fernlow::sync {

// The manager's record of one upload. `state`, `writing`, `started`,
// `taken`, `retired` and the fold's progress fields are guarded by the
// manager's lock. `digest` is used only by the one thread that has set
// `folding`, outside the lock.
struct ChunkedUploadManager::Upload {
  ChunkedUploadState state;
  std::vector<bool> writing;  // claimed by a request whose copy is running
  bool started = false;       // some chunk has been claimed
  bool taken = false;         // taken for completion
  bool retired = false;       // out of the table; its directory was moved aside

  // Chunks [0, foldNext) are appended to "combined" (foldedBytes long) and
  // fed to `digest`, in index order. After a failed fold step nothing more
  // is folded until Assemble starts over from chunk 0.
  int foldNext = 0;
  bool folding = false;
  std::optional<Error> foldError;
  int64_t foldedBytes = 0;
  Sha256 digest;
  std::string contentHash;  // once foldNext == TotalChunks
  std::condition_variable_any foldIdle;
};

namespace {

constexpr size_t kChunkBufferBytes = 512 * 1024;
constexpr size_t kFoldBufferBytes = 1024 * 1024;
constexpr const char* kCombined = "combined";

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, answering whether the close succeeded.
  bool reset() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

Status pwriteAll(int fd, const char* data, size_t size, int64_t offset, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write", path, errno));
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

std::string chunkName(int64_t index) { return fmt::format("chunk_{}", index); }

std::string uploadNotFound(std::string_view uploadID) { return fmt::format("upload not found: {}", uploadID); }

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
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); }) {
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

std::string ChunkedUploadManager::moveAside(const std::string& dir) {
  // A rename is atomic: from here on the path is free for a new upload of
  // the same ID, while requests still working in the old directory (through
  // their descriptors) finish there and touch nothing new.
  std::string aside = tempBase_ + "/discard-" + newUuidV4();
  if (::rename(dir.c_str(), aside.c_str()) == 0) return aside;
  if (errno != ENOENT) removeTree(dir);
  return "";
}

std::string ChunkedUploadManager::retire(Upload& u) {
  u.retired = true;
  u.foldIdle.notify_all();
  return moveAside(u.state.TempDir);
}

Result<ChunkedUploadState> ChunkedUploadManager::CreateUpload(const std::string& uploadID, const std::string& folderID,
                                                              const std::string& path, const std::string& userID,
                                                              int64_t totalSize, int64_t chunkSize,
                                                              int64_t baseVersion, bool isConflict) {
  const int64_t size = chunkSize <= 0 ? kDefaultChunkSize : std::min(chunkSize, kMaxChunkSize);
  // Written so that no total size can overflow; zero or less gives one chunk.
  const int64_t count = totalSize <= 0 ? 1 : (totalSize - 1) / size + 1;
  if (count > kMaxChunks) return fail(invalidError(fmt::format("too many chunks: {} (at most {})", count, kMaxChunks)));

  auto u = std::make_shared<Upload>();
  ChunkedUploadState& s = u->state;
  s.UploadID = uploadID;
  s.FolderID = folderID;
  s.Path = path;
  s.UserID = userID;
  s.TotalSize = totalSize;
  s.TotalChunks = static_cast<int>(count);
  s.ChunkSize = size;
  s.Received.assign(static_cast<size_t>(count), false);
  s.TempDir = tempBase_ + "/" + sha256Hex(uploadID);
  s.CreatedAt = clock_();
  s.BaseVersion = baseVersion;
  s.IsConflict = isConflict;
  u->writing.assign(static_cast<size_t>(count), false);

  std::string discarded;
  Result<bool> made = false;
  {
    std::unique_lock lk(mu_);
    // A new upload always starts in an empty directory of its own; what the
    // previous upload of this ID (or an earlier run) left goes aside.
    if (auto it = uploads_.find(uploadID); it != uploads_.end()) {
      discarded = retire(*it->second);
      uploads_.erase(it);
    } else {
      discarded = moveAside(s.TempDir);
    }
    made = mkdirAll(s.TempDir, 0755);
    if (made) uploads_.insert_or_assign(uploadID, u);
  }
  if (!discarded.empty()) removeTree(discarded);
  if (!made) return fail(wrapError("create temp dir", made.error()));
  return s;
}

bool ChunkedUploadManager::releaseClaim(Upload& u, int64_t index) {
  std::unique_lock lk(mu_);
  u.writing[static_cast<size_t>(index)] = false;
  return u.retired;
}

Status ChunkedUploadManager::ReceiveChunk(std::string_view uploadID, int64_t chunkIndex, ByteSource& stream,
                                          const FirstChunkHook& onFirstChunk) {
  std::shared_ptr<Upload> u;
  std::optional<ChunkedUploadState> firstState;
  int dirFd = -1;
  {
    std::unique_lock lk(mu_);
    u = find(uploadID);
    if (!u) return fail(notFoundError(uploadNotFound(uploadID)));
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
    if (!u->started && onFirstChunk) firstState = u->state;
    u->started = true;
  }
  Fd dir(dirFd);
  if (firstState) onFirstChunk(*firstState);

  // The bytes go to a name of their own and become chunk_N by a rename once
  // complete, so a body that breaks off never leaves a chunk file behind.
  const std::string name = chunkName(chunkIndex);
  const std::string partial = name + ".partial";
  const std::string partialPath = u->state.TempDir + "/" + partial;
  Fd out(::openat(dir.get(), partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    Error e = osError("open", partialPath, errno);
    if (releaseClaim(*u, chunkIndex)) return fail(notFoundError(uploadNotFound(uploadID)));
    return fail(wrapError("create chunk file", e));
  }
  auto failWrite = [&](const Error& e) -> Status {
    out.reset();
    ::unlinkat(dir.get(), partial.c_str(), 0);
    // The upload was replaced or cleaned up under the copy, which is why
    // its files may be gone: say so rather than report the symptom.
    if (releaseClaim(*u, chunkIndex)) return fail(notFoundError(uploadNotFound(uploadID)));
    return fail(wrapError("write chunk", e));
  };
  auto buffer = std::make_unique<char[]>(kChunkBufferBytes);
  for (;;) {
    auto n = stream.read(buffer.get(), kChunkBufferBytes);
    if (!n) return failWrite(n.error());
    if (*n == 0) break;
    if (auto st = writeAll(out.get(), std::string_view(buffer.get(), *n), partialPath); !st) return failWrite(st.error());
  }
  if (!out.reset()) return failWrite(osError("close", partialPath, errno));
  if (::renameat(dir.get(), partial.c_str(), dir.get(), name.c_str()) != 0) {
    return failWrite(osError("rename", partialPath + " " + u->state.TempDir + "/" + name, errno));
  }

  {
    std::unique_lock lk(mu_);
    u->writing[static_cast<size_t>(chunkIndex)] = false;
    if (u->retired) return fail(notFoundError(uploadNotFound(uploadID)));
    u->state.Received[static_cast<size_t>(chunkIndex)] = true;
  }
  advanceFold(*u, dir.get());
  return {};
}

void ChunkedUploadManager::advanceFold(Upload& u, int dirFd) {
  for (;;) {
    int index = 0;
    int64_t offset = 0;
    {
      std::unique_lock lk(mu_);
      if (u.retired || u.folding || u.foldError || u.foldNext >= u.state.TotalChunks ||
          !u.state.Received[static_cast<size_t>(u.foldNext)]) {
        return;
      }
      u.folding = true;
      index = u.foldNext;
      if (index == 0) u.foldedBytes = 0;
      offset = u.foldedBytes;
    }
    auto folded = foldChunk(u, dirFd, index, offset);
    {
      std::unique_lock lk(mu_);
      u.folding = false;
      if (folded) {
        u.foldedBytes += *folded;
        if (++u.foldNext == u.state.TotalChunks) u.contentHash = u.digest.finishHex();
      } else {
        u.foldError = folded.error();
      }
    }
    u.foldIdle.notify_all();
    if (!folded) return;
  }
}

Result<int64_t> ChunkedUploadManager::foldChunk(Upload& u, int dirFd, int index, int64_t offset) {
  const std::string combinedPath = u.state.TempDir + "/" + kCombined;
  int outFd;
  if (index == 0) {
    // Always a new file: an earlier "combined" may already be a blob's
    // other name, and must never be written again.
    u.digest = Sha256();
    ::unlinkat(dirFd, kCombined, 0);
    outFd = ::openat(dirFd, kCombined, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } else {
    outFd = ::openat(dirFd, kCombined, O_WRONLY | O_CLOEXEC);
  }
  if (outFd < 0) return fail(osError("open", combinedPath, errno));
  Fd out(outFd);

  const std::string chunkPath = u.state.TempDir + "/" + chunkName(index);
  Fd in(::openat(dirFd, chunkName(index).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(wrapError(fmt::format("open chunk {}", index), osError("open", chunkPath, errno)));

  auto buffer = std::make_unique<char[]>(kFoldBufferBytes);
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.get(), kFoldBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrapError(fmt::format("copy chunk {}", index), osError("read", chunkPath, errno)));
    if (n == 0) break;
    u.digest.update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    if (auto st = pwriteAll(out.get(), buffer.get(), static_cast<size_t>(n), offset + copied, combinedPath); !st) {
      return fail(wrapError(fmt::format("copy chunk {}", index), st.error()));
    }
    copied += n;
  }
  // Start writing the folded range back now, without waiting for it: the
  // store flushes the whole file before it takes it, and that flush then
  // finds little left to do.
  ::sync_file_range(out.get(), offset, copied, SYNC_FILE_RANGE_WRITE);
  return copied;
}

bool ChunkedUploadManager::IsComplete(std::string_view uploadID) const {
  std::shared_lock lk(mu_);
  auto u = find(uploadID);
  if (!u) return false;
  return std::all_of(u->state.Received.begin(), u->state.Received.end(), [](bool r) { return r; });
}

std::optional<ChunkedUploadState> ChunkedUploadManager::GetStatus(std::string_view uploadID) const {
  std::shared_lock lk(mu_);
  auto u = find(uploadID);
  if (!u) return std::nullopt;
  return u->state;
}

Result<std::unique_ptr<AssembledUpload>> ChunkedUploadManager::Assemble(std::string_view uploadID) {
  std::shared_ptr<Upload> u;
  int dirFd = -1;
  {
    std::shared_lock lk(mu_);
    u = find(uploadID);
    if (!u) return fail(notFoundError(uploadNotFound(uploadID)));
    dirFd = ::open(u->state.TempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return fail(osError("open", u->state.TempDir, errno));
  }
  Fd dir(dirFd);
  const std::string& tempDir = u->state.TempDir;

  // Normally every chunk was folded as it arrived and this finds the work
  // done; it finishes what is left, waits for a fold running in another
  // request, and after a failure starts over once from chunk 0.
  bool restarted = false;
  for (;;) {
    advanceFold(*u, dir.get());
    std::string hash;
    int64_t size = 0;
    {
      std::unique_lock lk(mu_);
      if (u->retired) return fail(notFoundError(uploadNotFound(uploadID)));
      if (u->folding) {
        u->foldIdle.wait(lk, [&] { return !u->folding; });
        continue;
      }
      if (u->foldError) {
        if (restarted) return fail(*u->foldError);
        u->foldError.reset();
        u->foldNext = 0;
        restarted = true;
        continue;
      }
      if (u->foldNext < u->state.TotalChunks) {
        const int missing = u->foldNext;
        return fail(wrapError(fmt::format("open chunk {}", missing),
                              osError("open", tempDir + "/" + chunkName(missing), ENOENT)));
      }
      hash = u->contentHash;
      size = u->foldedBytes;
    }
    auto assembled = openAssembled(dir.get(), tempDir, tempBase_, hash, size);
    if (assembled || restarted) return assembled;
    // "combined" is not what the fold left: build it again.
    std::unique_lock lk(mu_);
    if (!u->folding && !u->foldError) u->foldError = assembled.error();
  }
}

bool ChunkedUploadManager::TryTakeForCompletion(std::string_view uploadID) {
  std::unique_lock lk(mu_);
  auto u = find(uploadID);
  if (!u || u->taken) return false;
  if (!std::all_of(u->state.Received.begin(), u->state.Received.end(), [](bool r) { return r; })) return false;
  u->taken = true;
  return true;
}

void ChunkedUploadManager::ReleaseCompletion(std::string_view uploadID) {
  std::unique_lock lk(mu_);
  if (auto u = find(uploadID)) u->taken = false;
}

void ChunkedUploadManager::Cleanup(std::string_view uploadID) {
  std::string discarded;
  {
    std::unique_lock lk(mu_);
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end()) return;
    discarded = retire(*it->second);
    uploads_.erase(it);
  }
  if (!discarded.empty()) removeTree(discarded);
}

void ChunkedUploadManager::SweepExpired() {
  std::vector<std::string> discarded;
  {
    std::unique_lock lk(mu_);
    const auto now = clock_();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (now - it->second->state.CreatedAt > kUploadLifetime) {
        if (auto d = retire(*it->second); !d.empty()) discarded.push_back(std::move(d));
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& d : discarded) removeTree(d);
}

std::unique_ptr<ChunkedUploadManager> NewChunkedUploadManager(const std::string& storagePath,
                                                              ChunkedUploadOptions options) {
  return std::make_unique<ChunkedUploadManager>(storagePath, std::move(options));
}

}  // namespace fernlow::sync
