// S3Store: the content store as objects of one bucket of an S3-compatible
// object store (AWS S3, MinIO, Ceph, ...). A blob of hash h is the object
// "<h[0:2]>/<h>" at the bucket's root, with no metadata or content type of
// ours. Every request is signed with the configured static credentials.
//
// Contents never pass through memory whole. Put first spools its stream to a
// file under <local path>/s3-spool while hashing it, since the object's name
// is its hash; PutStaged sends a file that is already on disk. Either asks
// whether the object exists and sends nothing when it does. Get and GetRange
// stream the object (or the range of it) as the caller reads it.
//
// Thread-safety: any number of threads may call any method at once; the
// connections to the object store are pooled (see S3Client).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/s3_client.h"
#include "storage/s3_upload.h"
#include "storage/storage_backend.h"

namespace fernlow::storage {

struct S3StoreOptions {
  std::string endpoint;  // empty: AWS, virtual-hosted; else path-style under it
  std::string region;    // empty means "us-east-1"
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  // The server's local storage path; Put spools under <localPath>/s3-spool.
  std::string localPath;
  // A request that moves no byte for this long fails; rounded up to whole
  // seconds, at least one.
  std::chrono::milliseconds lowSpeedTimeout = std::chrono::seconds(30);
  UploadPlan upload;
  // Existence checks ExistsMany keeps in flight at once.
  int headsInFlight = 16;
  // Keys asked for per page of a listing (see ListObjectsPage).
  int listPageKeys = 100;
};

class S3Store final : public StorageBackend {
 public:
  // Use NewS3Store.
  S3Store(const S3StoreOptions& options, std::string spoolDir);

  // Deleting an absent object succeeds, as S3 reports it. Errors: those of
  // the request, unwrapped; a text that is not a content hash: NotFound.
  Status Delete(std::string_view hash) override;
  // Errors: "check object existence: <cause>" for anything but an absent
  // object (NotFound, NoSuchKey or status 404 answer false).
  Result<bool> Exists(std::string_view hash) override;
  // Errors: "get object <hash>: <cause>", of kind NotFound for an absent
  // object.
  Result<std::unique_ptr<ByteSource>> Get(std::string_view hash) override;
  // One HEAD request. Errors: "head object <hash>: <cause>", of kind
  // NotFound for an absent object.
  Result<uint64_t> Size(std::string_view hash) override;
  // One GET of the range, asked for with its explicit first and last
  // positions. Errors: those of Get.
  Result<std::unique_ptr<ByteSource>> GetRange(std::string_view hash, uint64_t offset, uint64_t length) override;
  // Errors: "create temp file: <cause>", "read data: <cause>" (the stream
  // or the spool file failed), "put object: <cause>". The spool file is gone
  // when it returns, whatever happened.
  Result<PutResult> Put(ByteSource& stream) override;
  // Sends the staged file itself. A file that is not what it is said to be
  // (another size, an invalid hash) goes the way of Put, which hashes it.
  // Errors: "put object: <cause>", or those of Put.
  Result<PutResult> PutStaged(const StagedFile& file) override;
  // Up to headsInFlight existence checks at once on one lane; answer i is
  // for hashes[i], each as Exists would give it.
  std::vector<Result<bool>> ExistsMany(std::span<const std::string> hashes) override;
  // Lists the bucket page by page (ListObjectsV2); keys other than
  // "<h[0:2]>/<h>" are passed over. LastModified is the object store's
  // clock, in whole seconds: each page's Date tells how far that clock is
  // from this machine's, and a blob's time is the latest its write can have
  // been by this machine's clock. Errors: "list objects: <cause>".
  Status ListBlobs(const BlobVisitor& visit) override;

  // One request to the bucket itself (HEAD), so that a wrong address,
  // refused credentials or a missing bucket show at start-up rather than
  // on the first upload. Errors: "head bucket <name>: <cause>".
  Status CheckBucket();

 private:
  std::string Key(std::string_view hash) const;
  // Stores the open file's whole content under `hash` unless present.
  Result<PutResult> Upload(int fd, const std::string& hash, int64_t size);

  S3Client client_;
  UploadPlan plan_;
  int headsInFlight_;
  int listPageKeys_;
  std::string spoolDir_;
};

// Makes the spool directory (and the local path above it) and removes the spool
// files that a process which died during a Put left behind; makes no request.
// Errors: "create storage directory: <cause>", "load AWS config: <cause>" for
// settings that cannot address a bucket.
Result<std::unique_ptr<S3Store>> NewS3Store(const S3StoreOptions& options);

}  // namespace fernlow::storage
