// The stores the server keeps its state in: the SQLite database, and the
// content store, a bucket when storage.type is exactly "s3", else the local
// disk (chunked uploads are staged under storage.path either way). Opened
// once at start-up, on the main thread; a store that cannot be opened ends
// the process (Fatalf) with its reason, before anything is served.
#pragma once

#include <memory>

#include "config/config.h"
#include "storage/storage_backend.h"
#include "store/database.h"

namespace fernlow::app {

struct Stores {
  std::unique_ptr<store::Database> database;
  std::unique_ptr<storage::StorageBackend> contents;
};

Stores OpenStores(const config::Config& cfg);

}  // namespace fernlow::app
