#include "storage/local_disk_store.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/hex.h"
#include "base/scratch_buffer.h"

namespace fernlow::storage {

namespace {

// "<op> <path>: <reason>", the shape of the operating system's errors in our
// messages; an absent file is NotFound so callers can test for it.
// The error of Get and Delete for a text that is not a content hash: the
// same kind an absent blob gives, without a path ever being built from it.
Error NotAHash() { return NotFoundError("file does not exist"); }

Status SyncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(OsError("sync", path, err));
  return {};
}

std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A Put removes its temporary file before it returns, so one found when the
// store is opened was left by a process that died mid-Put: nothing will
// ever name it. Failures are ignored; the files only take space.
void RemoveAbandonedTempFiles(const std::string& base) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("upload-")) continue;
    std::error_code typeEc;
    if (it->is_regular_file(typeEc)) ::unlink(it->path().c_str());
  }
}

bool IsFanOutName(std::string_view name) {
  return name.size() == 2 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The latest moment the file's last write can have happened. The kernel
// stamps files from its coarse clock, up to one tick behind the precise
// one, and a file system that keeps whole seconds drops the fraction.
std::chrono::system_clock::time_point LatestWrite(const struct stat& st) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  static const nanoseconds kTick = [] {
    timespec tick{0, 10'000'000};  // a slow tick, should the resolution be unknown
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    return seconds(tick.tv_sec) + nanoseconds(tick.tv_nsec);
  }();
  nanoseconds since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec) + kTick;
  if (st.st_mtim.tv_nsec == 0) since += seconds(1);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

std::string LocalDiskStore::HashPath(std::string_view hash) const {
  std::string p;
  p.reserve(basePath_.size() + 4 + hash.size());
  p.append(basePath_).append("/").append(hash.substr(0, 2)).append("/").append(hash);
  return p;
}

Status LocalDiskStore::SyncEntry(std::string_view hash, bool created) const {
  if (auto st = SyncDirectory(basePath_ + "/" + std::string(hash.substr(0, 2))); !st) {
    return Fail(WrapError("sync hash directory", st.error()));
  }
  if (created) {
    if (auto st = SyncDirectory(basePath_); !st) return Fail(WrapError("sync hash directory", st.error()));
  }
  return {};
}

Result<PutResult> LocalDiskStore::Put(ByteSource& stream) {
  std::string name = basePath_ + "/upload-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (fd < 0) {
    int err = errno;
    return Fail(WrapError("create temp file", OsError("open", basePath_ + "/upload-*", err)));
  }
  TempFile temp(fd, std::move(name));

  // One pass: every piece read goes to the digest and to the file.
  Sha256 digest;
  int64_t size = 0;
  WriteBehind writeBehind(temp.Descriptor());
  ScratchBuffer buffer;
  for (;;) {
    auto n = stream.Read(buffer.Data(), buffer.Size());
    if (!n) return Fail(WrapError("write file", n.error()));
    if (*n == 0) break;
    digest.Update(std::string_view(buffer.Data(), *n));
    if (auto st = WriteAll(temp.Descriptor(), std::string_view(buffer.Data(), *n), temp.Path()); !st) {
      return Fail(WrapError("write file", st.error()));
    }
    size += static_cast<int64_t>(*n);
    writeBehind.Wrote(size);
  }
  // The bytes reach the disk before the name does, so a crash can never
  // leave a blob that is named but empty or short.
  if (::fsync(temp.Descriptor()) != 0) return Fail(WrapError("write file", OsError("sync", temp.Path(), errno)));
  temp.CloseFd();

  std::string hash = digest.FinishHex();
  std::string finalPath = HashPath(hash);
  struct stat st{};
  if (::stat(finalPath.c_str(), &st) == 0) return PutResult{hash, size};  // present: keep it

  auto created = MkdirAll(basePath_ + "/" + hash.substr(0, 2), 0755);
  if (!created) return Fail(WrapError("create hash directory", created.error()));
  if (::rename(temp.Path().c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    return Fail(WrapError("rename to final path", OsError("rename", temp.Path() + " " + finalPath, err)));
  }
  temp.Keep();
  if (auto synced = SyncEntry(hash, *created); !synced) return Fail(synced.error());
  return PutResult{std::move(hash), size};
}

Result<PutResult> LocalDiskStore::PutStaged(const StagedFile& file) {
  if (!IsSha256Hex(file.hash)) return StorageBackend::PutStaged(file);
  std::string finalPath = HashPath(file.hash);
  struct stat st{};
  if (::stat(finalPath.c_str(), &st) == 0) return PutResult{file.hash, file.size};

  Fd staged(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = staged.Get();
  if (fd < 0) return Fail(OsError("open", file.path, errno));
  // A file that is not what the caller describes, or that cannot become a
  // blob as it is, is stored the ordinary way, which computes its hash.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size || ::fchmod(fd, 0600) != 0) {
    return StorageBackend::PutStaged(file);
  }
  if (::fsync(fd) != 0) return Fail(WrapError("write file", OsError("sync", file.path, errno)));

  auto created = MkdirAll(basePath_ + "/" + file.hash.substr(0, 2), 0755);
  if (!created) return Fail(WrapError("create hash directory", created.error()));
  // A link never replaces a blob that is already there and leaves the
  // staged name to its owner, who may still need it after a failure later on.
  if (::link(file.path.c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return StorageBackend::PutStaged(file);
    if (err != EEXIST) {
      return Fail(WrapError("link to final path", OsError("link", file.path + " " + finalPath, err)));
    }
  }
  if (auto synced = SyncEntry(file.hash, *created); !synced) return Fail(synced.error());
  return PutResult{file.hash, file.size};
}

Result<std::unique_ptr<ByteSource>> LocalDiskStore::Get(std::string_view hash) {
  std::string context = "open file " + std::string(hash);
  if (!IsSha256Hex(hash)) return Fail(WrapError(context, NotAHash()));
  auto file = FileByteSource::Open(HashPath(hash));
  if (!file) return Fail(WrapError(context, file.error()));
  return std::unique_ptr<ByteSource>(std::move(*file));
}

Result<uint64_t> LocalDiskStore::Size(std::string_view hash) {
  std::string context = "open file " + std::string(hash);
  if (!IsSha256Hex(hash)) return Fail(WrapError(context, NotAHash()));
  std::string path = HashPath(hash);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(WrapError(context, OsError("stat", path, errno)));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::unique_ptr<ByteSource>> LocalDiskStore::GetRange(std::string_view hash, uint64_t offset, uint64_t length) {
  std::string context = "open file " + std::string(hash);
  if (!IsSha256Hex(hash)) return Fail(WrapError(context, NotAHash()));
  auto file = FileByteSource::OpenRange(HashPath(hash), offset, length);
  if (!file) return Fail(WrapError(context, file.error()));
  return std::unique_ptr<ByteSource>(std::move(*file));
}

Result<bool> LocalDiskStore::Exists(std::string_view hash) {
  if (!IsSha256Hex(hash)) return false;
  std::string path = HashPath(hash);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return Fail(OsError("stat", path, err));
}

Status LocalDiskStore::Delete(std::string_view hash) {
  if (!IsSha256Hex(hash)) return Fail(NotAHash());
  std::string path = HashPath(hash);
  if (::unlink(path.c_str()) != 0) return Fail(OsError("remove", path, errno));
  return {};
}

Status LocalDiskStore::ListBlobs(const BlobVisitor& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(basePath_, ec);
  if (ec) return Fail(OsError("open", basePath_, ec.value()));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsFanOutName(name)) continue;  // chunks/, s3-spool/, upload-* files, anything else
    auto listed = ListFanOut(name, visit);
    if (!listed) return Fail(listed.error());
    if (!*listed) return {};
  }
  if (ec) return Fail(OsError("read", basePath_, ec.value()));
  return {};
}

Result<bool> LocalDiskStore::ListFanOut(const std::string& name, const BlobVisitor& visit) const {
  const std::string dir = basePath_ + "/" + name;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return true;
  if (ec) return Fail(OsError("open", dir, ec.value()));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!IsSha256Hex(file) || !file.starts_with(name)) continue;
    // Not followed: a link or a directory under a blob's name is none of ours.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!visit(StoredBlob{file, LatestWrite(st)})) return false;
  }
  if (ec) return Fail(OsError("read", dir, ec.value()));
  return true;
}

Result<std::unique_ptr<LocalDiskStore>> NewLocalDiskStore(const std::string& basePath) {
  std::string base = TrimTrailingSlashes(basePath);
  if (auto made = MkdirAll(base, 0755); !made) return Fail(WrapError("create storage directory", made.error()));
  RemoveAbandonedTempFiles(base);
  return std::make_unique<LocalDiskStore>(std::move(base));
}

}  // namespace fernlow::storage
