// The two content stores behind one face, for the tests that hold both to
// the same contract. A kind makes a fresh, empty store; can change what is
// stored under a hash behind the store's back (so a test can tell whether a
// later Put wrote again); and lists the files a Put may leave on local disk.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "storage/local_disk_store.h"
#include "storage/s3_store.h"
#include "storage/storage_test_support.h"
#include "support/s3rver.h"

namespace fernlow::storage {

// The store a maker made, or null after reporting why it made none.
template <typename Store>
std::unique_ptr<Store> Made(Result<std::unique_ptr<Store>> made) {
  if (made) return std::move(*made);
  ADD_FAILURE() << made.error().message;
  return nullptr;
}

struct LocalKind {
  static constexpr std::string_view kStreamErrorPrefix = "write file: ";

  StorageBackend& Store() { return *store; }
  void Overwrite(const std::string& hash, std::string_view bytes) {
    fernlow::testing::WriteFile(base + "/" + hash.substr(0, 2) + "/" + hash, bytes);
  }
  // Temporary files of Put, which sit beside the fan-out directories.
  std::set<std::string> Leftovers() const {
    std::set<std::string> left;
    for (const auto& name : fernlow::testing::ListDir(base)) {
      if (name.starts_with("upload-")) left.insert(name);
    }
    return left;
  }

  fernlow::testing::TempDir dir;
  std::string base = dir.File("storage");
  std::unique_ptr<LocalDiskStore> store = Made(NewLocalDiskStore(base));
};

// One s3rver for the whole test program; each store gets a bucket of its
// own on it. Parts are small so that a few megabytes make a multipart
// upload.
struct S3Kind {
  static constexpr std::string_view kStreamErrorPrefix = "read data: ";
  static constexpr UploadPlan kSmallParts{.multipartThreshold = 4 << 20, .partSize = 1 << 20, .partsInFlight = 3};

  static fernlow::testing::S3rver& Server() {
    static fernlow::testing::S3rver server;
    return server;
  }
  static std::string NewBucket() {
    static std::atomic<int> next{0};
    std::string bucket = "bucket-" + std::to_string(++next);
    if (!Server().CreateBucket(bucket)) ADD_FAILURE() << "cannot create " << bucket;
    return bucket;
  }
  static S3StoreOptions Options(const std::string& bucket, const std::string& localPath) {
    return S3StoreOptions{.endpoint = Server().Endpoint(),
                          .region = fernlow::testing::S3rver::kRegion,
                          .bucket = bucket,
                          .accessKey = fernlow::testing::S3rver::kAccessKey,
                          .secretKey = fernlow::testing::S3rver::kSecretKey,
                          .localPath = localPath,
                          .upload = kSmallParts};
  }

  StorageBackend& Store() { return *store; }
  void Overwrite(const std::string& hash, std::string_view bytes) {
    const std::string path = dir.File("replacement");
    fernlow::testing::WriteFile(path, bytes);
    EXPECT_TRUE(Server().PutObject(bucket, hash.substr(0, 2) + "/" + hash, path));
  }
  std::set<std::string> Leftovers() const { return fernlow::testing::ListFilesRecursive(dir.File("storage/s3-spool")); }

  fernlow::testing::TempDir dir;
  std::string bucket = NewBucket();
  std::unique_ptr<S3Store> store = Made(NewS3Store(Options(bucket, dir.File("storage"))));
};

}  // namespace fernlow::storage
