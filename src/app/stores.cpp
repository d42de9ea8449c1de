/*
 * Opens the database and one content backend from the configuration and hands both to the caller,
 * who then owns them. Each factory returns a Result; on an error its message goes to Fatalf, which
 * ends the process, so the code after a check may dereference the Result. The database is opened
 * first, so a failure there stops start-up before the bucket is contacted.
 */
#include "app/stores.h"

#include <chrono>

#include "base/log.h"
#include "storage/local_disk_store.h"
#include "storage/s3_store.h"

namespace fernlow::app {

namespace {

// The S3 store, after one request to its bucket: an unreachable endpoint,
// refused credentials or a missing bucket stop start-up here instead of
// failing the first upload.
std::unique_ptr<storage::StorageBackend> OpenS3Store(const config::StorageConfig& cfg) {
  // The timeout is rounded up to whole milliseconds: 200 µs becomes 1 ms, where a truncating cast
  // would give 0.
  auto store = storage::NewS3Store({
      .endpoint = cfg.S3.Endpoint,
      .region = cfg.S3.Region,
      .bucket = cfg.S3.Bucket,
      .accessKey = cfg.S3.AccessKey,
      .secretKey = cfg.S3.SecretKey,
      .localPath = cfg.Path,
      .lowSpeedTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg.S3.LowSpeedTimeout),
  });
  if (!store) Fatalf("Failed to initialize S3 storage: {}", store.error().message);
  if (auto reached = (*store)->CheckBucket(); !reached) {
    Fatalf("Failed to initialize S3 storage: {}", reached.error().message);
  }
  LogLine("Using S3 storage backend");
  return std::move(*store);
}

std::unique_ptr<storage::StorageBackend> OpenLocalStore(const config::StorageConfig& cfg) {
  auto store = storage::NewLocalDiskStore(cfg.Path);
  if (!store) Fatalf("Failed to initialize local storage: {}", store.error().message);
  LogLine("Using local disk storage backend");
  return std::move(*store);
}

}  // namespace

Stores OpenStores(const config::Config& cfg) {
  auto db = store::Database::Open(cfg.Database.Path);
  if (!db) Fatalf("Failed to open database: {}", db.error().message);
  Stores stores;
  stores.database = std::move(*db);
  stores.contents = cfg.Storage.Type == "s3" ? OpenS3Store(cfg.Storage) : OpenLocalStore(cfg.Storage);
  return stores;
}

}  // namespace fernlow::app
