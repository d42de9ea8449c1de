/*
 * Stages upload data on disk as plain files and turns it into one content for the store. A chunk
 * arrives by WriteChunk or AdoptChunk, and PlaceChunk, which needs the finished chunk file, then
 * copies it into a shared file at its offset. HashCombined digests ranges of that file, and
 * OpenCombined hands it out under the hash its caller collected. ConcatenateChunks instead builds
 * the content from the chunk files alone. Work inside an upload's directory goes through an open
 * directory descriptor, so it stays in that directory after MoveAside has renamed it. No locks are
 * taken here.
 */
#include "sync/chunk_staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/scratch_buffer.h"
#include "base/uuid.h"

namespace fernlow::sync {

namespace {

constexpr const char* kCombined = "combined";

std::string PartialName(int64_t index) { return ChunkStaging::ChunkName(index) + ".partial"; }

// <storage path>/chunks, joined the way a path join cleans it.
std::string StagingRoot(std::string storagePath) {
  while (storagePath.size() > 1 && storagePath.back() == '/') storagePath.pop_back();
  if (storagePath.empty()) return "chunks";
  // The loop above keeps a lone slash, so without this case the result would be "//chunks";
  // "/data//" becomes "/data/chunks".
  if (storagePath == "/") return "/chunks";
  return storagePath + "/chunks";
}

}  // namespace

// A read interrupted by a signal is retried. Zero means the end of the file, and a short count is
// passed on as it is.
Result<size_t> AssembledUpload::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

AssembledUpload::~AssembledUpload() {
  ::close(fd_);
  // When the path is the upload's own "combined", it must outlive this reader so that a later
  // attempt can assemble from it.
  if (ownsPath_) ::unlink(path_.c_str());
}

ChunkStaging::ChunkStaging(std::string_view storagePath) : root_(StagingRoot(std::string(storagePath))) {}

// If the root can't be listed, `ec` is set at once, the loop is skipped and only the directory
// creation is tried.
void ChunkStaging::Reset() const {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    RemoveTree(it->path().string());
  }
  (void)MkdirAll(root_, 0755);
}

std::string ChunkStaging::UploadDir(std::string_view uploadID) const { return root_ + "/" + Sha256Hex(uploadID); }

std::string ChunkStaging::ChunkName(int64_t index) { return fmt::format("chunk_{}", index); }

std::string ChunkStaging::ChunkPath(std::string_view uploadDir, int64_t index) {
  return fmt::format("{}/{}", uploadDir, ChunkName(index));
}

std::string ChunkStaging::CombinedPath(std::string_view uploadDir) {
  return fmt::format("{}/{}", uploadDir, kCombined);
}

std::string ChunkStaging::PrivatePath(std::string_view prefix) const {
  return fmt::format("{}/{}{}", root_, prefix, NewUuidV4());
}

Result<std::unique_ptr<TempFile>> ChunkStaging::CreatePrivateFile(std::string_view prefix) const {
  std::string path = PrivatePath(prefix);
  // O_EXCL makes an existing name an error, so another upload's file is never opened or truncated.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return std::make_unique<TempFile>(fd, std::move(path));
}

Result<Fd> ChunkStaging::OpenUploadDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(OsError("open", dir, errno));
  return fd;
}

std::string ChunkStaging::MoveAside(const std::string& dir) const {
  // A rename is atomic: from here on the path is free for a new upload of
  // the same ID, while requests still working in the old directory (through
  // their descriptors) finish there and touch nothing new.
  std::string aside = PrivatePath("discard-");
  if (::rename(dir.c_str(), aside.c_str()) == 0) return aside;
  // ENOENT means the path is already free. After any other failure the tree is deleted here, and
  // the empty answer tells the caller that nothing is left to dispose of.
  if (errno != ENOENT) RemoveTree(dir);
  return "";
}

void ChunkStaging::RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Status ChunkStaging::WriteChunk(int dirFd, const std::string& dir, int64_t index, ByteSource& source) {
  const std::string name = ChunkName(index);
  const std::string partial = PartialName(index);
  const std::string partialPath = dir + "/" + partial;
  // O_TRUNC drops the bytes of an earlier attempt that broke off; otherwise a shorter retry would
  // keep the old tail.
  Fd out(::openat(dirFd, partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.Get() < 0) return Fail(WrapError("create chunk file", OsError("open", partialPath, errno)));
  // Callers build the error before the cleanup runs, so closing and unlinking can't overwrite the
  // errno it reports.
  auto failWrite = [&](const Error& e) -> Status {
    out.Reset();
    ::unlinkat(dirFd, partial.c_str(), 0);
    return Fail(WrapError("write chunk", e));
  };
  ScratchBuffer buffer;
  for (;;) {
    auto n = source.Read(buffer.Data(), buffer.Size());
    if (!n) return failWrite(n.error());
    if (*n == 0) break;
    if (auto st = WriteAll(out.Get(), std::string_view(buffer.Data(), *n), partialPath); !st) {
      return failWrite(st.error());
    }
  }
  // Closing can report a write error that came late, so it is checked before the rename makes the
  // chunk visible as complete.
  if (!out.Reset()) return failWrite(OsError("close", partialPath, errno));
  if (::renameat(dirFd, partial.c_str(), dirFd, name.c_str()) != 0) {
    return failWrite(OsError("rename", partialPath + " " + dir + "/" + name, errno));
  }
  return {};
}

Status ChunkStaging::AdoptChunk(int dirFd, const std::string& dir, int64_t index, const std::string& path) {
  const std::string name = ChunkName(index);
  if (::renameat(AT_FDCWD, path.c_str(), dirFd, name.c_str()) != 0) {
    return Fail(WrapError("write chunk", OsError("rename", path + " " + dir + "/" + name, errno)));
  }
  return {};
}

std::optional<int64_t> ChunkStaging::PlaceChunk(int dirFd, int64_t index, int64_t chunkSize, bool last) {
  Fd in(::openat(dirFd, ChunkName(index).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (in.Get() < 0 || ::fstat(in.Get(), &st) != 0) return std::nullopt;
  // One odd length would shift all that follows: with chunk size 4, chunk 2 belongs at offset 8
  // only if chunks 0 and 1 hold 4 bytes each.
  if (!last && st.st_size != chunkSize) return std::nullopt;
  // Opened without O_TRUNC because other chunks may already be in the file. Chunks can come in any
  // order, and a gap stays a hole until its chunk is copied.
  Fd out(::openat(dirFd, kCombined, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (out.Get() < 0) return std::nullopt;
  const int64_t offset = index * chunkSize;
  if (!CopyFileRange(in.Get(), 0, out.Get(), offset, st.st_size)) return std::nullopt;
  // Handed to the disk now, so the flush before the store takes the file
  // finds little left to do.
  ::sync_file_range(out.Get(), offset, st.st_size, SYNC_FILE_RANGE_WRITE);
  return st.st_size;
}

Status ChunkStaging::HashCombined(int dirFd, int64_t offset, int64_t size, Sha256& digest) {
  Fd combined(::openat(dirFd, kCombined, O_RDONLY | O_CLOEXEC));
  if (combined.Get() < 0) return Fail(OsError("open", kCombined, errno));
  return HashFileRange(combined.Get(), offset, size, digest, kCombined);
}

Result<std::unique_ptr<AssembledUpload>> ChunkStaging::OpenCombined(int dirFd, const std::string& dir,
                                                                    const std::string& hash, int64_t size) const {
  std::string path = PrivatePath("assembled-");
  bool ownsPath = true;
  // The link is a second name for the same file, so removing the upload's directory later leaves
  // the data reachable here.
  if (::linkat(dirFd, kCombined, AT_FDCWD, path.c_str(), 0) != 0) {
    // Saved first, since building the message could change errno.
    int err = errno;
    if (err != EPERM && err != EMLINK && err != EOPNOTSUPP) {
      return Fail(OsError("link", CombinedPath(dir) + " " + path, err));
    }
    path = CombinedPath(dir);  // no hard links on this file system: read it in place
    ownsPath = false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = OsError("open", path, errno);
    // No object owns the new name yet, so it is removed by hand; from the next step on, the
    // AssembledUpload's destructor closes and unlinks on failure.
    if (ownsPath) ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  auto assembled = std::make_unique<AssembledUpload>(fd, path, hash, size, ownsPath);
  struct stat st{};
  // Only the length is compared; the bytes are not hashed again. On this error
  // ChunkedUploadManager::Assemble falls back to ConcatenateChunks.
  if (::fstat(fd, &st) != 0 || st.st_size != size) {
    return Fail(InternalError(fmt::format("assembled file {} is not {} bytes long", path, size)));
  }
  return assembled;
}

Result<std::unique_ptr<AssembledUpload>> ChunkStaging::ConcatenateChunks(int dirFd, const std::string& dir,
                                                                         int totalChunks) const {
  // Until Release at the end, an early return destroys the TempFile, which removes the
  // half-written file.
  auto created = CreatePrivateFile("assembled-");
  if (!created) return Fail(created.error());
  TempFile& out = **created;
  const std::string path = out.Path();
  const int fd = out.Descriptor();
  WriteBehind writeBehind(fd);

  Sha256 digest;
  int64_t size = 0;
  ScratchBuffer buffer;
  for (int index = 0; index < totalChunks; ++index) {
    const std::string chunkPath = ChunkPath(dir, index);
    Fd in(::openat(dirFd, ChunkName(index).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) return Fail(WrapError(fmt::format("open chunk {}", index), OsError("open", chunkPath, errno)));
    for (;;) {
      ssize_t n = ::read(in.Get(), buffer.Data(), buffer.Size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(WrapError(fmt::format("copy chunk {}", index), OsError("read", chunkPath, errno)));
      if (n == 0) break;
      digest.Update(std::string_view(buffer.Data(), static_cast<size_t>(n)));
      // `size` is both the running total and the next write position: chunks of 5, 3 and 4 bytes
      // start at 0, 5 and 8 and end with a size of 12.
      if (auto st = PwriteAll(fd, std::string_view(buffer.Data(), static_cast<size_t>(n)), size, path); !st) {
        return Fail(WrapError(fmt::format("copy chunk {}", index), st.error()));
      }
      size += n;
      writeBehind.Wrote(size);
    }
  }
  // Ownership of the descriptor and the name passes to the AssembledUpload, hence `true`; `path`
  // was copied earlier so it doesn't depend on the released object.
  return std::make_unique<AssembledUpload>(out.Release(), path, digest.FinishHex(), size, true);
}

}  // namespace fernlow::sync
