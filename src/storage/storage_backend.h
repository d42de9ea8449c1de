// StorageBackend: the content-addressed blob store. A blob is named by the
// lower-case hexadecimal SHA-256 of its bytes, so equal contents are stored
// once and the store alone decides every name. Callers see the store only
// through this interface; LocalDiskStore keeps blobs in a directory tree,
// an object-store implementation keeps them in a bucket.
//
// Contract of every implementation:
// - Put reads its stream to the end and returns the content's hash and size;
//   storing content that is already present leaves the blob untouched.
// - Get, GetRange, Size, Exists and Delete accept only a 64-character
//   0-9a-f hash. Any other text reaches neither disk nor bucket: Exists
//   answers false, the others fail with a NotFound error like an absent
//   blob's.
// - A blob is never modified after it has been stored.
// - ListBlobs reports the blobs the store holds, each with the time it was
//   last written, never earlier than that write really happened by this
//   machine's clock; a listing never holds the whole store in memory.
//
// Thread-safety: implementations hold no per-call state; every method may be
// called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"

namespace fernlow::storage {

struct PutResult {
  std::string hash;  // 64 lower-case hexadecimal characters
  int64_t size = 0;  // bytes read from the stream
};

// A whole content that this process has already written to a local file,
// with its hash and size computed while the bytes were written (a spilled
// upload part, an assembled chunked upload). The file must not be written
// again once it is handed to PutStaged.
struct StagedFile {
  std::string path;
  std::string hash;
  int64_t size = 0;
};

// One blob as a listing reports it.
struct StoredBlob {
  std::string hash;
  // When the blob was last written, by this machine's clock; a store whose
  // times are coarse or come from another clock reports the latest the
  // write can have been.
  std::chrono::system_clock::time_point modified;
};

// Takes each listed blob; answers false to end the listing.
using BlobVisitor = std::function<bool(const StoredBlob&)>;

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Removes one blob; an absent blob gives a NotFound error. Whether the
  // blob is still referenced is the caller's decision.
  virtual Status Delete(std::string_view hash) = 0;
  // False without an error when the blob is absent; an error only when
  // presence cannot be decided.
  virtual Result<bool> Exists(std::string_view hash) = 0;
  // The blob's bytes; the caller owns (and so closes) the stream.
  virtual Result<std::unique_ptr<ByteSource>> Get(std::string_view hash) = 0;
  // The blob's length, without its bytes. Errors: those of Get (NotFound
  // for an absent blob). This general form opens the blob and asks its
  // stream, or counts what it reads; a store that can tell the length
  // alone overrides it.
  virtual Result<uint64_t> Size(std::string_view hash);
  // `length` bytes of the blob from `offset`, a range within it (length at
  // least 1); the stream's Length() is `length`, and a blob that ends
  // before the range does fails the read. Errors: those of Get. This
  // general form reads the blob from its start and drops what comes before
  // the range; a store that can start anywhere overrides it.
  virtual Result<std::unique_ptr<ByteSource>> GetRange(std::string_view hash, uint64_t offset, uint64_t length);
  // Stores the stream's bytes under the hash computed while reading them.
  virtual Result<PutResult> Put(ByteSource& stream) = 0;

  // Hands every stored blob to `visit`, in no particular order, until it
  // answers false; the visitor may delete the blob it was handed. Names
  // that are no blob of this store (temporary files, foreign objects) are
  // skipped. Errors: the listing's, after the blobs listed before it.
  virtual Status ListBlobs(const BlobVisitor& visit) = 0;

  // Stores the content of a staged file. This general form streams the file
  // through Put, which computes the hash afresh; a store on the same file
  // system as the staging area overrides it to take the file over without
  // copying its bytes. The staged file stays where it is: the caller removes
  // it when it no longer needs it.
  virtual Result<PutResult> PutStaged(const StagedFile& file) {
    auto source = FileByteSource::Open(file.path);
    if (!source) return Fail(source.error());
    return Put(**source);
  }

  // Presence of many blobs at once: answer i is Exists(hashes[i]). This
  // general form asks one after the other; a store that pays a round trip
  // for each question overrides it to ask several at a time.
  virtual std::vector<Result<bool>> ExistsMany(std::span<const std::string> hashes) {
    std::vector<Result<bool>> answers;
    answers.reserve(hashes.size());
    for (const std::string& hash : hashes) answers.push_back(Exists(hash));
    return answers;
  }
};

}  // namespace fernlow::storage
