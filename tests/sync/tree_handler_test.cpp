// The folder hash tree endpoints in process, through the real service on a
// real database: the order of the refusals, and the replies when the tree
// or the changed folders' files cannot be read.
#include "sync/tree_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/handler_call.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

class TreeHandlerTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_ = NewService();
    handler_ = std::make_unique<TreeHandler>(*service_, *merkle_);
    user_ = InsertUser("ann@example.com");
    other_ = InsertUser("bob@example.com");
    folder_ = InsertFolder(user_, "/f");
    InsertFolder(user_, "/f/sub", folder_);
    InsertFile(folder_, user_, "/a.txt");
  }

  http::Response Call(http::Response (TreeHandler::*endpoint)(http::Request&), const std::string& folderID,
                      const std::string& body, const std::string& userID) {
    return fernlow::testing::CallHandler(
        *handler_, endpoint, {.user = userID, .params = {{"folderID", folderID}}, .body = body, .method = "POST"});
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<TreeHandler> handler_;
  std::string user_, other_, folder_;
};

TEST_F(TreeHandlerTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    const char* setUp;     // SQL run before the call
    const char* tearDown;  // SQL that undoes it
    bool diff;
    std::string folder, body, user;
    int status;
    const char* reply;
  };
  const std::string emptyHashes = R"({"hashes":{}})";
  const Case cases[] = {
      {"tree: no folder", "SELECT 1", "SELECT 1", false, "", "", user_, 400, R"({"error":"folder_id is required"})"},
      {"diff: no folder", "SELECT 1", "SELECT 1", true, "", "{nope", user_, 400,
       R"({"error":"folder_id is required"})"},
      {"tree: no role", "SELECT 1", "SELECT 1", false, folder_, "", other_, 403, R"({"error":"forbidden"})"},
      // The role comes before the body.
      {"diff: no role", "SELECT 1", "SELECT 1", true, folder_, "{nope", other_, 403, R"({"error":"forbidden"})"},
      {"diff: bad body", "SELECT 1", "SELECT 1", true, folder_, "{nope", user_, 400,
       R"({"error":"invalid request body"})"},
      // Nothing cached, and the files cannot be listed: no tree.
      {"tree: no files table", "ALTER TABLE files RENAME TO files_away", "ALTER TABLE files_away RENAME TO files",
       false, folder_, "", user_, 500, R"({"error":"failed to compute merkle tree"})"},
      {"diff: no files table", "ALTER TABLE files RENAME TO files_away", "ALTER TABLE files_away RENAME TO files", true,
       folder_, emptyHashes, user_, 500, R"({"error":"failed to compute merkle diff"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOk("UPDATE folders SET merkle_hash = ''");
    ExecOk(c.setUp);
    http::Response r = Call(c.diff ? &TreeHandler::MerkleDiff : &TreeHandler::MerkleTree, c.folder, c.body, c.user);
    ExecOk(c.tearDown);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.reply) + "\n");
  }

  // Every hash cached: the tree is built without the files, which are then
  // missing for the changed folders.
  ASSERT_TRUE(merkle_->ComputeTreeHash(folder_));
  ExecOk("ALTER TABLE files RENAME TO files_away");
  http::Response r = Call(&TreeHandler::MerkleDiff, folder_, emptyHashes, user_);
  ExecOk("ALTER TABLE files_away RENAME TO files");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"failed to fetch changed files\"}\n");
}

}  // namespace
}  // namespace fernlow::sync
