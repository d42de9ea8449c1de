// Test support for code that runs on the database: `StoreTest`, a fixture
// holding a freshly opened and migrated Database in a temporary directory
// (TempDir, also at hand here for tests that open their own), with small helpers that insert the rows most tests
// need (each returns the new row's id). Helpers report failures through
// gtest and return an empty id.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "store/database.h"
#include "support/temp_dir.h"

namespace fernlow::store::testing {

using fernlow::testing::TempDir;

// The database refused a row for the named constraint ("UNIQUE", "FOREIGN
// KEY", "CHECK", ...): a Constraint error whose SQLite text names that one.
// Code branches on the kind alone; tests also pin which constraint fired.
inline bool ConstraintFailed(const Error& e, std::string_view constraint) {
  return e.IsConstraint() && e.message.find(std::string(constraint) + " constraint failed") != std::string::npos;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::Open(DbPath());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
  }
  void TearDown() override { db_.reset(); }

  Database& Db() { return *db_; }
  std::string DbPath() const { return dir_.File("data/fernlow.db"); }

  // Runs a statement that must succeed.
  template <typename... Args>
  void ExecOk(std::string_view sql, const Args&... args) {
    auto s = Db().Exec(sql, args...);
    EXPECT_TRUE(s.has_value()) << sql << ": " << s.error().message;
  }

  // COUNT(*) and similar; -1 after reporting a failure.
  template <typename... Args>
  int64_t Count(std::string_view sql, const Args&... args) {
    auto n = Db().QueryInt64(sql, args...);
    EXPECT_TRUE(n.has_value()) << sql << ": " << n.error().message;
    return n.value_or(-1);
  }

  std::string InsertUser(std::string_view email, std::string_view role = "member") {
    return Insert("INSERT INTO users (id, email, name, role) VALUES (?, ?, ?, ?)", email, email, role);
  }

  std::string InsertFolder(const std::string& ownerId, std::string_view path,
                           std::optional<std::string> parentId = std::nullopt) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    return Insert("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES (?, ?, ?, ?, ?)", name, path,
                  ownerId, parentId);
  }

  std::string InsertSpace(const std::string& ownerId, std::string_view name, std::string_view spaceType,
                          bool restricted = false) {
    return Insert("INSERT INTO folders (id, name, path, owner_id, space_type, restricted) VALUES (?, ?, ?, ?, ?, ?)",
                  name, "/" + std::string(name), ownerId, spaceType, restricted);
  }

  std::string InsertFile(const std::string& folderId, const std::string& ownerId, std::string_view path,
                         std::string_view hash = kSampleHash, int64_t size = 1) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    return Insert(
        "INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
        name, path, hash, size, ownerId, folderId);
  }

  std::string InsertGroup(const std::string& ownerId, std::string_view name,
                          std::optional<std::string> parentId = std::nullopt) {
    return Insert("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, ?, ?, ?)", name, ownerId, parentId);
  }

  void AddMember(const std::string& groupId, const std::string& userId, std::string_view role = "member") {
    ExecOk("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", groupId, userId, role);
  }

  std::string InsertUserShare(const std::string& folderId, const std::string& userId, std::string_view role,
                              const std::string& createdBy) {
    return Insert("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)", folderId,
                  userId, role, createdBy);
  }

  std::string InsertGroupShare(const std::string& folderId, const std::string& groupId, std::string_view role,
                               const std::string& createdBy) {
    return Insert("INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES (?, ?, ?, ?, ?)", folderId,
                  groupId, role, createdBy);
  }

  std::string InsertEvent(const std::string& userId, std::optional<std::string> folderId,
                          std::optional<std::string> fileId, std::string_view action = "create",
                          std::string_view path = "/a.txt") {
    return Insert(
        "INSERT INTO sync_events (id, file_id, folder_id, user_id, action, path, metadata) VALUES (?, ?, ?, ?, ?, ?, "
        "'')",
        fileId, folderId, userId, action, path);
  }

  static constexpr std::string_view kSampleHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

 private:
  // Inserts with a fresh UUID as the first parameter.
  template <typename... Args>
  std::string Insert(std::string_view sql, const Args&... args) {
    std::string id = NewUuidV4();
    auto s = Db().Exec(sql, id, args...);
    EXPECT_TRUE(s.has_value()) << sql << ": " << s.error().message;
    return s ? id : std::string();
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace fernlow::store::testing
