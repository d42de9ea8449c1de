// The sync endpoints' replies, through the real service on a real database
// and blob store in temporary directories: a failure's reply follows its
// kind, whatever its text says.
#include "sync/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/byte_source.h"
#include "base/hex.h"
#include "support/handler_call.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

class SyncHandlerTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_ = NewService();
    uploads_ = std::make_unique<UploadCompletion>(*service_, *chunks_);
    handler_ = std::make_unique<Handler>(*service_, *chunks_, *uploads_);
    user_ = InsertUser("ann@example.com");
    folder_ = InsertFolder(user_, "/f");
  }

  // A request by the user with the JSON body (and query), as routed to `route`.
  http::Response Call(http::Response (Handler::*endpoint)(http::Request&), const std::string& body,
                      std::string route = {}, std::string query = {}) {
    return fernlow::testing::CallHandler(
        *handler_, endpoint,
        {.user = user_, .query = std::move(query), .body = body, .method = "POST", .route = std::move(route)});
  }

  // DELETE /api/files/{id} by the user.
  http::Response DeleteByID(const std::string& fileID, const std::string& user) {
    return fernlow::testing::CallHandler(
        *handler_, &Handler::DeleteFileByID,
        {.user = user, .params = {{"id", fileID}}, .method = "DELETE", .route = "/api/files/{id}"});
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<UploadCompletion> uploads_;
  std::unique_ptr<Handler> handler_;
  std::string user_, folder_;
};

// 404 exactly when the file cannot be looked up; a failed deletion is a
// 500 even when its text says "file not found". A deletion by ID answers
// as one by path does.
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
       "CREATE TRIGGER keep BEFORE DELETE ON files BEGIN DELETE FROM \"file not found\"; END", "DROP TRIGGER keep", 500,
       "{\"error\":\"failed to delete file\"}\n"},
      {"deleted", "SELECT 1", "SELECT 1", 200, "{\"ok\":true}"},
  };
  for (bool byID : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byID ? " by ID" : " by path"));
      StringByteSource content("content of " + std::string(c.name));
      auto file = service_->CompleteUpload("/a.txt", folder_, {user_}, content);
      ASSERT_TRUE(file);
      ExecOk(c.setUp);
      http::Response r = byID ? DeleteByID(file->ID, user_)
                              : Call(&Handler::DeleteFile, R"({"path":"/a.txt","folder_id":")" + folder_ + R"("})");
      ExecOk(c.tearDown);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      ExecOk("DELETE FROM files");
    }
  }
}

// DELETE /api/files/{id}: an editor's deletion of exactly that file, into
// the trash, whatever its path looks like; a viewer or a stranger is
// refused and the file stays.
TEST_F(SyncHandlerTest, DeleteByIDTakesThatFileForAnEditor) {
  std::string viewer = InsertUser("vic@example.com");
  std::string editor = InsertUser("eve@example.com");
  std::string stranger = InsertUser("sam@example.com");
  InsertUserShare(folder_, viewer, "viewer", user_);
  InsertUserShare(folder_, editor, "editor", user_);
  // A stored path that begins with the folder's own: a deletion by path
  // would read it as /x.txt.
  std::string named = InsertFile(folder_, user_, "/f/x.txt");
  std::string plain = InsertFile(folder_, user_, "/x.txt");
  for (const std::string& refused : {viewer, stranger}) {
    http::Response r = DeleteByID(named, refused);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 2);
  http::Response r = DeleteByID(named, editor);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ?", named), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ?", plain), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE original_id = ?", named), 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = '/f/x.txt' AND user_id = ?", editor),
      1);
  EXPECT_EQ(DeleteByID(named, editor).status, 404);
}

// Every failure whose cause is the server's own is logged, once, with the
// endpoint's own line where it has one, else with its route; the caller's
// faults are answered without a line, unless the endpoint's line has always
// named them too.
TEST_F(SyncHandlerTest, EveryFailureIsLoggedOnceWithItsEndpointsLine) {
  const std::string present = "present content";
  StringByteSource stored(present);
  ASSERT_TRUE(service_->CompleteUpload("/kept.txt", folder_, {user_}, stored));
  auto init = [&](const std::string& path, const std::string& content) {
    return R"({"path":")" + path + R"(","folder_id":")" + folder_ + R"(","hash":")" + Sha256Hex(content) +
           R"(","size":)" + std::to_string(content.size()) + "}";
  };
  struct Case {
    const char* name;
    http::Response (Handler::*endpoint)(http::Request&);
    std::string route, body, query;
    const char* setUp;  // SQL run before the call, undone by `tearDown`
    const char* tearDown;
    int status;
    std::string reply;
    std::string logged;  // "" when no line is owed
  };
  const Case cases[] = {
      {"an invalid path at init", &Handler::UploadInit, "/api/sync/upload/init", init("/a/../b.txt", "x"), "",
       "SELECT 1", "SELECT 1", 500, "upload initialization failed",
       "upload init error: path contains '..' traversal segment"},
      {"a row refused at init", &Handler::UploadInit, "/api/sync/upload/init", init("/new.txt", present), "",
       "CREATE TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'refused'); END", "DROP TRIGGER refuse",
       500, "upload initialization failed", "upload init error: refused"},
      {"an upload that is not there", &Handler::UploadComplete, "/api/sync/upload/complete",
       R"({"upload_id":"upload:x:/y"})", "", "SELECT 1", "SELECT 1", 409, "not all chunks received", ""},
      {"a deletion refused", &Handler::DeleteFile, "/api/sync/delete",
       R"({"path":"/kept.txt","folder_id":")" + folder_ + R"("})", "",
       "CREATE TRIGGER keep BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'kept'); END", "DROP TRIGGER keep", 500,
       "failed to delete file", "delete file error: delete file: kept"},
      {"the event log unreadable", &Handler::ListEvents, "/api/sync/events", "", "folder_ids=" + folder_,
       "ALTER TABLE sync_events RENAME TO away", "ALTER TABLE away RENAME TO sync_events", 500, "failed to list events",
       "POST /api/sync/events: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOk(c.setUp);
    ::testing::internal::CaptureStderr();
    http::Response r = Call(c.endpoint, c.body, c.route, c.query);
    std::string log = ::testing::internal::GetCapturedStderr();
    ExecOk(c.tearDown);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"error":")" + c.reply + "\"}\n");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

}  // namespace
}  // namespace fernlow::sync
