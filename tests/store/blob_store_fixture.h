// Test support for code that keeps contents as well as rows: `BlobStoreTest`,
// a StoreTest that also holds a real local blob store in a temporary
// directory and the blob references counted on the database, with helpers
// to store a content and to ask whether a blob is still there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "storage/blob_refs.h"
#include "storage/local_disk_store.h"
#include "store/blob_reference_counter.h"
#include "store/store_fixture.h"

namespace fernlow::store::testing {

class BlobStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = storage::NewLocalDiskStore(dir_.File("blobs"));
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    blobRefs_ = std::make_unique<storage::BlobRefs>(*store_, BlobReferenceCounter(Db()));
  }

  // Stores the content and returns its hash.
  std::string PutBlob(std::string_view content) {
    StringByteSource source{std::string(content)};
    auto put = store_->Put(source);
    EXPECT_TRUE(put) << put.error().message;
    return put ? put->hash : std::string();
  }

  bool BlobStored(const std::string& hash) {
    auto stored = store_->Exists(hash);
    EXPECT_TRUE(stored) << stored.error().message;
    return stored.value_or(false);
  }

  fernlow::testing::TempDir dir_;
  std::unique_ptr<storage::LocalDiskStore> store_;
  std::unique_ptr<storage::BlobRefs> blobRefs_;
};

}  // namespace fernlow::store::testing
