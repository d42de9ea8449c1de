// Test support for the trash package: `TrashTest`, a BlobStoreTest with a
// trash Service over its database and blob references that records the
// folders whose hashes it clears. `Trash` makes an entry the way a deletion
// does: content stored, file row written, moved to the trash, row removed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/trash.h"
#include "storage/storage_test_support.h"
#include "store/blob_store_fixture.h"
#include "store/file_repo.h"
#include "store/trash_repo.h"
#include "trash/service.h"
#include "trash/trash_entries.h"

namespace fernlow::trash::testing {

class TrashTest : public store::testing::BlobStoreTest {
 protected:
  void SetUp() override {
    BlobStoreTest::SetUp();
    service_ = std::make_unique<Service>(Db(), *blobRefs_, [this](std::string_view folderID) {
      std::lock_guard lock(invalidatedMu_);
      invalidated_.emplace_back(folderID);
    });
  }

  // A file of `owner` at `path` in `folder` with `content`, deleted into
  // the trash by `owner`; the returned entry is the stored one.
  model::TrashItem Trash(const std::string& folder, const std::string& owner, std::string_view path,
                         std::string_view content) {
    std::string hash = PutBlob(content);
    store::FileRepo files(Db());
    std::string_view name = path.substr(path.rfind('/') + 1);
    auto file = files.Create(name, path, hash, static_cast<int64_t>(content.size()), owner, folder);
    EXPECT_TRUE(file) << file.error().message;
    if (!file) return {};
    store::TrashRepo trash(Db());
    auto entry = MoveFileToTrash(trash, *file, owner, owner);
    EXPECT_TRUE(entry) << entry.error().message;
    EXPECT_TRUE(files.Delete(file->ID));
    return entry ? *entry : model::TrashItem{};
  }

  // An entry with the given type and metadata text, straight into the table.
  model::TrashItem InsertEntry(const std::string& owner, model::TrashType type, std::string_view metadata,
                               std::string_view name = "thing") {
    model::TrashItem item{.OriginalType = type,
                          .OriginalID = "original-" + std::string(name),
                          .Name = std::string(name),
                          .Path = "/" + std::string(name),
                          .DeletedBy = owner,
                          .ExpiresAt = TrashExpiry(Timestamp::Now()),
                          .Metadata = std::string(metadata)};
    store::TrashRepo trash(Db());
    auto st = trash.Create(item);
    EXPECT_TRUE(st) << st.error().message;
    return item;
  }

  void Expire(const std::string& entryID) {
    ExecOk("UPDATE trash SET expires_at = '2001-02-03 04:05:06+00:00' WHERE id = ?", entryID);
  }

  int64_t Entries() { return Count("SELECT COUNT(*) FROM trash"); }

  std::vector<std::string> Invalidated() {
    std::lock_guard lock(invalidatedMu_);
    return invalidated_;
  }

  std::unique_ptr<Service> service_;

 private:
  std::mutex invalidatedMu_;
  std::vector<std::string> invalidated_;
};

}  // namespace fernlow::trash::testing
