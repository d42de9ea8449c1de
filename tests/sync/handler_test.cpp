// The sync endpoints' replies, through the real service on a real database
// and blob store in temporary directories: a failure's reply follows its
// kind, whatever its text says.
#include "sync/handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/byte_source.h"
#include "support/handler_call.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

class SyncHandlerTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_ = NewService();
    handler_ = std::make_unique<Handler>(*service_, *chunks_, store::EventRepo(Db()), *store_);
    user_ = InsertUser("ann@example.com");
    folder_ = InsertFolder(user_, "/f");
  }

  // A request by the user with the JSON body.
  http::Response Call(http::Response (Handler::*endpoint)(http::Request&), const std::string& body) {
    return fernlow::testing::CallHandler(*handler_, endpoint, {.user = user_, .body = body, .method = "POST"});
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<Handler> handler_;
  std::string user_, folder_;
};

// 404 exactly when the file cannot be looked up; a failed deletion is a
// 500 even when its text says "file not found".
TEST_F(SyncHandlerTest, DeleteRepliesByTheErrorsKind) {
  struct Case {
    const char* name;
    const char* setUp;     // SQL run before the call
    const char* tearDown;  // SQL that undoes it
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"no such file", "DELETE FROM files", "SELECT 1", 404, "{\"error\":\"file not found\"}\n"},
      // The look-up's own failure counts as not found.
      {"look-up fails", "ALTER TABLE files RENAME TO files_away", "ALTER TABLE files_away RENAME TO files", 404,
       "{\"error\":\"file not found\"}\n"},
      {"refused with a not-found text",
       "CREATE TRIGGER keep BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'file not found'); END",
       "DROP TRIGGER keep", 500, "{\"error\":\"failed to delete file\"}\n"},
      {"internal failure with a not-found text",
       "CREATE TRIGGER keep BEFORE DELETE ON files BEGIN DELETE FROM \"file not found\"; END",
       "DROP TRIGGER keep", 500, "{\"error\":\"failed to delete file\"}\n"},
      {"deleted", "SELECT 1", "SELECT 1", 200, "{\"ok\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringByteSource content("content of " + std::string(c.name));
    ASSERT_TRUE(service_->CompleteUpload("/a.txt", folder_, user_, content));
    ExecOk(c.setUp);
    http::Response r = Call(&Handler::DeleteFile, R"({"path":"/a.txt","folder_id":")" + folder_ + R"("})");
    ExecOk(c.tearDown);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ExecOk("DELETE FROM files");
  }
}

}  // namespace
}  // namespace fernlow::sync
