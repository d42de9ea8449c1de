// LocalDiskStore: the content store as a directory tree on local disk.
//
//   <base>/<first two hash characters>/<hash>   one blob, mode 0600
//   <base>/upload-<random>                      a Put in progress
//   <base>/chunks/                              chunked-upload staging (not ours)
//
// Fan-out directories (mode 0755) are made on demand and never removed. A
// blob appears only through an atomic rename (or link) of a file that has
// been flushed to disk, and the directory entry is flushed after it, so a
// name that survives a crash always holds its whole content.
//
// Thread-safety: no locks and no state besides the base path; any number of
// threads may call it at once. Two Puts of the same content both succeed;
// the second rename replaces the first blob with identical bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/storage_backend.h"

namespace fernlow::storage {

class LocalDiskStore final : public StorageBackend {
 public:
  // Use NewLocalDiskStore, which creates the directory.
  explicit LocalDiskStore(std::string basePath) : basePath_(std::move(basePath)) {}

  // Errors: "remove <path>: <reason>" (NotFound when absent).
  Status Delete(std::string_view hash) override;
  // Errors: "stat <path>: <reason>" when presence cannot be decided.
  Result<bool> Exists(std::string_view hash) override;
  // The open blob file (a FileByteSource, so its length and descriptor are
  // at hand). Errors: "open file <hash>: open <path>: <reason>".
  Result<std::unique_ptr<ByteSource>> Get(std::string_view hash) override;
  // The blob file's length. Errors: "open file <hash>: stat <path>:
  // <reason>" (NotFound when absent).
  Result<uint64_t> Size(std::string_view hash) override;
  // The blob file opened at `offset`. Errors: those of Get, and "open file
  // <hash>: seek <path>: <reason>".
  Result<std::unique_ptr<ByteSource>> GetRange(std::string_view hash, uint64_t offset, uint64_t length) override;
  // Errors: "create temp file: <cause>", "write file: <cause>" (reading,
  // writing or flushing failed), "create hash directory: <cause>", "rename
  // to final path: <cause>", "sync hash directory: <cause>". Nothing of a
  // failed Put stays on disk.
  Result<PutResult> Put(ByteSource& stream) override;
  // Takes a staged file on this file system over without copying it: the
  // file is flushed, given mode 0600 and hard-linked under its hash. When
  // that cannot be done (another file system, a size that does not match,
  // an invalid hash) it falls back to streaming the file through Put.
  // Errors: "write file: <cause>", "create hash directory: <cause>", "link
  // to final path: <cause>", "sync hash directory: <cause>", or those of Put.
  Result<PutResult> PutStaged(const StagedFile& file) override;
  // Walks the fan-out directories one entry at a time. Only regular files
  // named by a hash under the directory of its first two characters count;
  // temporary files, chunks/ and anything else are passed over. A blob's
  // time is its file's modification time, moved up by what the file
  // system's clock may lag. Errors: "open <dir>: <reason>", "read <dir>:
  // <reason>".
  Status ListBlobs(const BlobVisitor& visit) override;

  const std::string& BasePath() const { return basePath_; }

 private:
  // <base>/<hash[0:2]>/<hash>; only for hashes that passed IsSha256Hex.
  std::string HashPath(std::string_view hash) const;
  // Flushes the fan-out directory of `hash` (and the base when `created`
  // says the fan-out directory is new) so the blob's name is durable.
  Status SyncEntry(std::string_view hash, bool created) const;
  // Lists the blobs of one fan-out directory; false when `visit` ended the
  // listing.
  Result<bool> ListFanOut(const std::string& name, const BlobVisitor& visit) const;

  std::string basePath_;
};

// Creates basePath and its missing parents (mode 0755); an existing
// directory is fine. Removes the upload-* temporary files that a process
// which died during a Put left behind. Open a directory with one store at a
// time: a Put in flight elsewhere would lose its temporary file. Errors:
// "create storage directory: <cause>".
Result<std::unique_ptr<LocalDiskStore>> NewLocalDiskStore(const std::string& basePath);

}  // namespace fernlow::storage
