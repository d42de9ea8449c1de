// Test support for the file package: `FileTest`, a SyncTest (real database,
// real local blob store) with a file Service over it, a user who owns one
// folder, and uploads made through the real sync service, so that files
// and their saved versions come about the way the server makes them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "file/service.h"
#include "model/file.h"
#include "storage/storage_test_support.h"
#include "sync/sync_fixture.h"

namespace fernlow::file::testing {

class FileTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sync_ = NewService();
    files_ = NewFileService();
    owner_ = InsertUser("ann@example.com");
    parent_ = InsertFolder(owner_, "/p");
    folder_ = InsertFolder(owner_, "/p/f", parent_);
  }

  std::unique_ptr<Service> NewFileService() { return std::make_unique<Service>(Db(), *store_, *merkle_); }

  // Uploads each content in turn to the path of the folder: the file ends
  // at version contents.size(), and version n (saved or current) holds
  // contents[n - 1].
  model::File Upload(std::string_view path, std::initializer_list<std::string_view> contents) {
    Result<model::File> file = Fail(InternalError("no content"));
    for (std::string_view content : contents) {
      StringByteSource source{std::string(content)};
      file = sync_->CompleteUpload(path, folder_, {owner_}, source);
      EXPECT_TRUE(file) << file.error().message;
    }
    return file.value_or(model::File{});
  }

  // The whole stream; "<error: …>" when reading fails.
  static std::string Drain(ByteSource& source) {
    auto all = fernlow::testing::ReadAll(source);
    return all ? *all : "<error: " + all.error().message + ">";
  }

  std::string MerkleHash(const std::string& folderID) {
    auto hash = Db().QueryText("SELECT merkle_hash FROM folders WHERE id = ?", folderID);
    EXPECT_TRUE(hash) << hash.error().message;
    return hash.value_or("<error>");
  }

  std::unique_ptr<sync::Service> sync_;
  std::unique_ptr<Service> files_;
  std::string owner_, parent_, folder_;  // folder_ lies in parent_
};

}  // namespace fernlow::file::testing
