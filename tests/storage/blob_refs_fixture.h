// A real local store in a temporary directory with BlobRefs over it, for
// the tests of blob removal. The rows that refer to blobs are a set of
// hashes here, standing in for the metadata store's tables: what the
// reference check answers decides removals.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "storage/blob_refs.h"
#include "storage/local_disk_store.h"
#include "storage/storage_test_support.h"

namespace fernlow::storage::testing {

class BlobRefsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewLocalDiskStore(dir_.File("blobs"));
    ASSERT_TRUE(made) << made.error().message;
    store_ = std::move(*made);
    refs_ = std::make_unique<BlobRefs>(*store_, [this](std::string_view hash) { return IsReferenced(hash); });
  }

  // The reference check: a failure when one is set, else whether a row has
  // the hash. `onCheck_` runs first (under the clean-up's exclusive lock,
  // when the clean-up asks).
  Result<bool> IsReferenced(std::string_view hash) {
    if (onCheck_) onCheck_();
    std::lock_guard lock(rowsMutex_);
    checked_.insert(std::string(hash));
    if (checkFailure_) return Fail(InternalError(*checkFailure_));
    return rows_.contains(std::string(hash));
  }
  void AddRow(const std::string& hash) {
    std::lock_guard lock(rowsMutex_);
    rows_.insert(hash);
  }
  bool Checked(const std::string& hash) {
    std::lock_guard lock(rowsMutex_);
    return checked_.contains(hash);
  }

  std::string Put(const std::string& content) {
    StringByteSource src(content);
    auto r = store_->Put(src);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->hash : std::string();
  }
  bool Stored(const std::string& hash) { return store_->Exists(hash).value_or(false); }

  fernlow::testing::TempDir dir_;
  std::unique_ptr<LocalDiskStore> store_;
  std::unique_ptr<BlobRefs> refs_;
  std::optional<std::string> checkFailure_;
  std::function<void()> onCheck_;

 private:
  std::mutex rowsMutex_;
  std::set<std::string> rows_, checked_;
};

}  // namespace fernlow::storage::testing
