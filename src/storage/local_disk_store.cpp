#include "storage/local_disk_store.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
Error notAHash() { return NotFoundError("file does not exist"); }

Status syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(osError("sync", path, err));
  return {};
}

std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A Put removes its temporary file before it returns, so one found when the
// store is opened was left by a process that died mid-Put: nothing will
// ever name it. Failures are ignored; the files only take space.
void removeAbandonedTempFiles(const std::string& base) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("upload-")) continue;
    std::error_code typeEc;
    if (it->is_regular_file(typeEc)) ::unlink(it->path().c_str());
  }
}

}  // namespace

std::string LocalDiskStore::hashPath(std::string_view hash) const {
  std::string p;
  p.reserve(basePath_.size() + 4 + hash.size());
  p.append(basePath_).append("/").append(hash.substr(0, 2)).append("/").append(hash);
  return p;
}

Status LocalDiskStore::syncEntry(std::string_view hash, bool created) const {
  if (auto st = syncDirectory(basePath_ + "/" + std::string(hash.substr(0, 2))); !st) {
    return fail(wrapError("sync hash directory", st.error()));
  }
  if (created) {
    if (auto st = syncDirectory(basePath_); !st) return fail(wrapError("sync hash directory", st.error()));
  }
  return {};
}

Result<PutResult> LocalDiskStore::Put(ByteSource& stream) {
  std::string name = basePath_ + "/upload-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (fd < 0) {
    int err = errno;
    return fail(wrapError("create temp file", osError("open", basePath_ + "/upload-*", err)));
  }
  TempFile temp(fd, std::move(name));

  // One pass: every piece read goes to the digest and to the file.
  Sha256 digest;
  int64_t size = 0;
  WriteBehind writeBehind(temp.fd());
  ScratchBuffer buffer;
  for (;;) {
    auto n = stream.read(buffer.data(), buffer.size());
    if (!n) return fail(wrapError("write file", n.error()));
    if (*n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
    if (auto st = writeAll(temp.fd(), std::string_view(buffer.data(), *n), temp.path()); !st) {
      return fail(wrapError("write file", st.error()));
    }
    size += static_cast<int64_t>(*n);
    writeBehind.wrote(size);
  }
  // The bytes reach the disk before the name does, so a crash can never
  // leave a blob that is named but empty or short.
  if (::fsync(temp.fd()) != 0) return fail(wrapError("write file", osError("sync", temp.path(), errno)));
  temp.closeFd();

  std::string hash = digest.finishHex();
  std::string finalPath = hashPath(hash);
  struct stat st {};
  if (::stat(finalPath.c_str(), &st) == 0) return PutResult{hash, size};  // present: keep it

  auto created = mkdirAll(basePath_ + "/" + hash.substr(0, 2), 0755);
  if (!created) return fail(wrapError("create hash directory", created.error()));
  if (::rename(temp.path().c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    return fail(wrapError("rename to final path", osError("rename", temp.path() + " " + finalPath, err)));
  }
  temp.keep();
  if (auto synced = syncEntry(hash, *created); !synced) return fail(synced.error());
  return PutResult{std::move(hash), size};
}

Result<PutResult> LocalDiskStore::PutStaged(const StagedFile& file) {
  if (!isSha256Hex(file.hash)) return StorageBackend::PutStaged(file);
  std::string finalPath = hashPath(file.hash);
  struct stat st {};
  if (::stat(finalPath.c_str(), &st) == 0) return PutResult{file.hash, file.size};

  Fd staged(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = staged.get();
  if (fd < 0) return fail(osError("open", file.path, errno));
  // A file that is not what the caller describes, or that cannot become a
  // blob as it is, is stored the ordinary way, which computes its hash.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size || ::fchmod(fd, 0600) != 0) {
    return StorageBackend::PutStaged(file);
  }
  if (::fsync(fd) != 0) return fail(wrapError("write file", osError("sync", file.path, errno)));

  auto created = mkdirAll(basePath_ + "/" + file.hash.substr(0, 2), 0755);
  if (!created) return fail(wrapError("create hash directory", created.error()));
  // A link never replaces a blob that is already there and leaves the
  // staged name to its owner, who may still need it after a failure later on.
  if (::link(file.path.c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return StorageBackend::PutStaged(file);
    if (err != EEXIST) {
      return fail(wrapError("link to final path", osError("link", file.path + " " + finalPath, err)));
    }
  }
  if (auto synced = syncEntry(file.hash, *created); !synced) return fail(synced.error());
  return PutResult{file.hash, file.size};
}

Result<std::unique_ptr<ByteSource>> LocalDiskStore::Get(std::string_view hash) {
  std::string context = "open file " + std::string(hash);
  if (!isSha256Hex(hash)) return fail(wrapError(context, notAHash()));
  auto file = FileByteSource::open(hashPath(hash));
  if (!file) return fail(wrapError(context, file.error()));
  return std::unique_ptr<ByteSource>(std::move(*file));
}

Result<bool> LocalDiskStore::Exists(std::string_view hash) {
  if (!isSha256Hex(hash)) return false;
  std::string path = hashPath(hash);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return fail(osError("stat", path, err));
}

Status LocalDiskStore::Delete(std::string_view hash) {
  if (!isSha256Hex(hash)) return fail(notAHash());
  std::string path = hashPath(hash);
  if (::unlink(path.c_str()) != 0) return fail(osError("remove", path, errno));
  return {};
}

Result<std::unique_ptr<LocalDiskStore>> NewLocalDiskStore(const std::string& basePath) {
  std::string base = trimTrailingSlashes(basePath);
  if (auto made = mkdirAll(base, 0755); !made) return fail(wrapError("create storage directory", made.error()));
  removeAbandonedTempFiles(base);
  return std::make_unique<LocalDiskStore>(std::move(base));
}

}  // namespace fernlow::storage
