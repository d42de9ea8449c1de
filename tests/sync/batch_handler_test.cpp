// The batch endpoints in process, through the real service on a real
// database and blob store: folder checks asked once per folder and
// request, and the texts of item failures that only a failing database
// can bring about.
#include "sync/batch_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/byte_source.h"
#include "support/handler_call.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

// The lookup counts its calls per folder, so the final map shows which folders were asked about
// and how often. Seven questions about three folders must give one call each; "theirs" and the
// empty ID show that a refusal is remembered just as a grant is.
TEST(FolderRoleMemoTest, AsksOncePerFolder) {
  std::map<std::string, int> asked;
  FolderRoleMemo memo([&](const std::string& folderID) {
    ++asked[folderID];
    return folderID == "mine";
  });
  for (const char* folder : {"mine", "mine", "theirs", "", "mine", "theirs", ""}) {
    EXPECT_EQ(memo.Allowed(folder), std::string(folder) == "mine") << folder;
  }
  EXPECT_EQ(asked, (std::map<std::string, int>{{"", 1}, {"mine", 1}, {"theirs", 1}}));
}

class BatchHandlerTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_ = NewService();
    handler_ = std::make_unique<BatchHandler>(*service_);
    user_ = InsertUser("ann@example.com");
    folder_ = InsertFolder(user_, "/f");
  }

  // The JSON is pasted together without escaping, so `path` must hold no quote or backslash; the
  // content travels as Base64 and may be any bytes. Needs `folder_`, which SetUp fills in.
  std::string InlineItem(const std::string& path, const std::string& content) {
    return R"({"path":")" + path + R"(","folder_id":")" + folder_ + R"(","content":")" + Base64Encode(content) +
           R"("})";
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<BatchHandler> handler_;
  std::string user_, folder_;
};

TEST_F(BatchHandlerTest, InlineRowFailuresNameTheirStep) {
  StringByteSource first("first");
  // Uploaded before the triggers exist, so that the table holds a row for /old.txt that later
  // items can try to change.
  ASSERT_TRUE(service_->CompleteUpload("/old.txt", folder_, {user_}, first));
  ExecOk("CREATE TRIGGER no_insert BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no new files'); END");
  ExecOk("CREATE TRIGGER no_update BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'no changes'); END");
  // One item per outcome: a new path needs an INSERT, a known path with other content an UPDATE,
  // and a known path with the same content neither, so the last one succeeds in spite of both
  // triggers.
  const std::string body = R"({"items":[)" + InlineItem("/new.txt", "new") + "," + InlineItem("/old.txt", "second") +
                           "," + InlineItem("/old.txt", "first") + "]}";
  http::Response r = fernlow::testing::CallHandler(*handler_, &BatchHandler::BatchInlineUpload,
                                                   {.user = user_, .body = body, .method = "POST"});
  // Failed items do not fail the request: each result carries its own error, in the order of the
  // items.
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = ParseFirstJsonValue(r.body);
  ASSERT_TRUE(reply);
  const boost::json::array& results = reply->at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("error").as_string(), "create file: no new files");
  EXPECT_EQ(results[1].at("error").as_string(), "update file: no changes");
  EXPECT_EQ(results[2].at("file").at("version").as_int64(), 1);  // unchanged: nothing written
}

}  // namespace
}  // namespace fernlow::sync
