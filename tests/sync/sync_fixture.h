// Test support for the sync package: `SyncTest`, a BlobStoreTest that also
// holds chunk staging in its temporary directory, with the collaborators a
// sync Service is built from (the chunk manager, the Merkle service).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "hashtree/merkle.h"
#include "storage/storage_test_support.h"
#include "store/blob_store_fixture.h"
#include "sync/chunked_upload.h"
#include "sync/service.h"

namespace fernlow::sync::testing {

class SyncTest : public store::testing::BlobStoreTest {
 protected:
  void SetUp() override {
    BlobStoreTest::SetUp();
    chunks_ = NewChunkedUploadManager(dir_.Path(), {.cleanupInterval = std::chrono::milliseconds(0)});
    merkle_ = std::make_unique<hashtree::MerkleService>(Db());
  }

  std::unique_ptr<Service> NewService(ServiceOptions options = {}) {
    return std::make_unique<Service>(Db(), *store_, *blobRefs_, *chunks_, *merkle_, options);
  }

  std::unique_ptr<ChunkedUploadManager> chunks_;
  std::unique_ptr<hashtree::MerkleService> merkle_;
};

}  // namespace fernlow::sync::testing
