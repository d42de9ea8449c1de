// ChunkStaging: the files in which chunked uploads are staged on local disk,
// and the only code that knows their names. Everything else (the upload
// manager, the chunk download of streaming uploads, tests) asks it for
// paths and file operations.
//
// Layout, under <storage path>/chunks/ (the root):
//   <sha256 hex of the upload ID>/   one upload's directory
//     chunk_N                        chunk N, complete
//     chunk_N.partial                chunk N while its bytes arrive
//     combined                       the chunks at their places, index × chunk size
//   assembled-<uuid>                 an upload's content on its way to the store
//   discard-<uuid>                   an upload directory moved aside for removal
// The directory name is a digest so that client text never becomes a path
// and different uploads never share a directory. The root lies on the
// content store's file system, which makes it a good home for other upload
// temp files too (the multipart reader spills request parts there), so
// their contents reach the store by a rename.
//
// A chunk file, once it carries its final name, is complete and never
// changes; it goes only with its whole directory.
//
// Thread-safety: a ChunkStaging is immutable; its operations touch only the
// files they name, and callers decide who works in which directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/result.h"
#include "storage/storage_backend.h"

namespace fernlow::sync {

// The assembled content of an upload: a reader of its bytes that also
// names a file holding them and their hash, for StorageBackend::PutStaged.
// The file is a private name of this object and is removed when it is
// destroyed; the upload's own staging stays until Cleanup, so a failed
// completion can assemble again.
class AssembledUpload final : public ByteSource {
 public:
  // Takes over the open descriptor; removes `path` when destroyed if it
  // owns that name.
  AssembledUpload(int fd, std::string path, std::string hash, int64_t size, bool ownsPath)
      : fd_(fd), path_(std::move(path)), hash_(std::move(hash)), size_(size), ownsPath_(ownsPath) {}
  ~AssembledUpload() override;
  AssembledUpload(const AssembledUpload&) = delete;
  AssembledUpload& operator=(const AssembledUpload&) = delete;

  Result<size_t> Read(char* buffer, size_t size) override;
  std::optional<uint64_t> Length() const override { return static_cast<uint64_t>(size_); }

  const std::string& Hash() const { return hash_; }  // SHA-256 of the chunks in index order
  int64_t Size() const { return size_; }
  storage::StagedFile Staged() const { return {path_, hash_, size_}; }

 private:
  int fd_;
  std::string path_;
  std::string hash_;
  int64_t size_;
  bool ownsPath_;
};

class ChunkStaging {
 public:
  // Staging of the store at `storagePath`; nothing is touched on disk.
  explicit ChunkStaging(std::string_view storagePath);

  // <storage path>/chunks, with the storage path's trailing slashes
  // dropped ("chunks" for an empty path, "/chunks" for "/").
  const std::string& Root() const { return root_; }

  // Removes whatever an earlier run left in the root (uploads do not
  // survive a restart, so none of it is reachable) and creates the root
  // with mode 0755 if it is missing. Failures are ignored: the first upload
  // reports them.
  void Reset() const;

  // The directory of the upload with this identifier.
  std::string UploadDir(std::string_view uploadID) const;
  // Name and path of complete chunk `index` in an upload's directory.
  static std::string ChunkName(int64_t index);
  static std::string ChunkPath(std::string_view uploadDir, int64_t index);
  // Path of the file holding the chunks at their places.
  static std::string CombinedPath(std::string_view uploadDir);

  // A new empty file under a private name of the root (<root>/<prefix><uuid>),
  // removed when the object goes unless kept: for contents put together
  // outside an upload's directory on their way to the store.
  Result<std::unique_ptr<TempFile>> CreatePrivateFile(std::string_view prefix) const;

  // Opens an upload's directory, so that later work reaches this directory
  // even after it is moved aside. Error: "open <dir>: <reason>".
  static Result<Fd> OpenUploadDir(const std::string& dir);

  // Moves an upload's directory aside under a fresh name of the root, which
  // frees its path at once; requests still writing through a descriptor
  // finish in the old directory. Answers the new path, or "" when there was
  // nothing to move (a directory that cannot be moved is removed in place).
  std::string MoveAside(const std::string& dir) const;
  // Removes a file or directory tree; failures are ignored.
  static void RemoveTree(const std::string& path);

  // Streams `source` into chunk `index` of the directory open as `dirFd`
  // (whose path is `dir`, for messages). The bytes go to a name of their
  // own and become the chunk by a rename once complete, so a stream that
  // breaks off never leaves a chunk file. Errors: "create chunk file:
  // <cause>", "write chunk: <cause>".
  static Status WriteChunk(int dirFd, const std::string& dir, int64_t index, ByteSource& source);
  // Makes the complete file at `path` (on the root's file system) chunk
  // `index` by a rename; after a failure it is still at `path`. Error:
  // "write chunk: rename <path> <chunk path>: <reason>".
  static Status AdoptChunk(int dirFd, const std::string& dir, int64_t index, const std::string& path);

  // Copies complete chunk `index` into "combined" at index × chunkSize, in
  // the kernel. Places are known only while every chunk but the last is
  // exactly the chunk size: answers the chunk's length when it was placed,
  // nothing when it is not of that size or the copy failed.
  static std::optional<int64_t> PlaceChunk(int dirFd, int64_t index, int64_t chunkSize, bool last);
  // Feeds `size` bytes of "combined" from `offset` to `digest`.
  static Status HashCombined(int dirFd, int64_t offset, int64_t size, Sha256& digest);

  // The folded content, "combined" of the directory open as `dirFd`, opened
  // under a private name of the root, so that nothing done to the upload's
  // directory afterwards (a new upload of the same ID) can change what the
  // reader hands to the store. Where the file system has no hard links it
  // is read in place. `hash` and `size` are what the fold saw; a file of
  // another size is an error.
  Result<std::unique_ptr<AssembledUpload>> OpenCombined(int dirFd, const std::string& dir, const std::string& hash,
                                                        int64_t size) const;
  // Chunks 0 to totalChunks - 1 concatenated into a new private file of the
  // root and hashed on the way: the content when "combined" cannot serve
  // (chunks of irregular lengths, damaged staging). Errors: "open chunk
  // <index>: <cause>", "copy chunk <index>: <cause>", or the new file's own.
  Result<std::unique_ptr<AssembledUpload>> ConcatenateChunks(int dirFd, const std::string& dir, int totalChunks) const;

 private:
  // A fresh name in the root: <root>/<prefix><uuid>.
  std::string PrivatePath(std::string_view prefix) const;

  std::string root_;
};

}  // namespace fernlow::sync
