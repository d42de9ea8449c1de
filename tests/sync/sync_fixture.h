// Test support for the sync package: `SyncTest`, a StoreTest that also
// holds a real local blob store and chunk staging in a temporary directory,
// with the collaborators a sync Service is built from (the chunk manager,
// the Merkle service, blob references counted on the database).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "storage/blob_refs.h"
#include "storage/local_disk_store.h"
#include "storage/storage_test_support.h"
#include "store/blob_reference_counter.h"
#include "store/store_fixture.h"
#include "sync/chunked_upload.h"
#include "sync/merkle.h"
#include "sync/service.h"

namespace fernlow::sync::testing {

class SyncTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = storage::NewLocalDiskStore(dir_.File("blobs"));
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    chunks_ = NewChunkedUploadManager(dir_.Path(), {.cleanupInterval = std::chrono::milliseconds(0)});
    merkle_ = std::make_unique<MerkleService>(Db());
    blobRefs_ = std::make_unique<storage::BlobRefs>(*store_, store::BlobReferenceCounter(Db()));
  }

  std::unique_ptr<Service> NewService(ServiceOptions options = {}) {
    return std::make_unique<Service>(Db(), *store_, *blobRefs_, *chunks_, *merkle_, options);
  }

  fernlow::testing::TempDir dir_;
  std::unique_ptr<storage::LocalDiskStore> store_;
  std::unique_ptr<ChunkedUploadManager> chunks_;
  std::unique_ptr<MerkleService> merkle_;
  std::unique_ptr<storage::BlobRefs> blobRefs_;
};

}  // namespace fernlow::sync::testing
