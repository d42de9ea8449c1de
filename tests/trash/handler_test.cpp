// The trash endpoints' replies, through the real service on a real
// database and blob store: each failure has its own reply, chosen by its
// kind and step, with one log line for each failure of the server's own,
// and restores and purges leave audit entries in their own transaction.
#include "trash/handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/audit_repo.h"
#include "support/handler_call.h"
#include "trash/trash_fixture.h"

namespace fernlow::trash {
namespace {

using testing::TrashTest;

// Drives a Handler built on the fixture's service and checks the status, body, headers, log text
// and audit rows it leaves. Ann and Bob are made afresh for each test, with one folder that Ann
// owns; tests put entries in the trash through the base fixture and reach the endpoints through
// Call. Database failures are provoked with SQLite triggers, so the service runs its usual path up
// to the refused statement. A trigger stays until it is dropped, so a test that goes on using the
// same table drops it first.
class TrashHandlerTest : public TrashTest {
 protected:
  void SetUp() override {
    // Has to run first: the next line dereferences service_, and the inserts need the fixture's
    // database.
    TrashTest::SetUp();
    handler_ = std::make_unique<Handler>(*service_);
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
    folder_ = InsertFolder(ann_, "/work");
  }

  // A request by `user` with the path parameter "id"; `log`, when given,
  // receives what the server logged meanwhile.
  http::Response Call(http::Response (Handler::*endpoint)(http::Request&), const std::string& user,
                      const std::string& id = "", std::string* log = nullptr) {
    fernlow::testing::HandlerCall call{.user = user};
    // An empty id leaves the parameter out of the request instead of sending it with an empty
    // value.
    if (!id.empty()) call.params["id"] = id;
    // The capture spans the call alone, so output from a test's setup stays out of `log`.
    // Googletest allows one stderr capture at a time, so each start here needs its matching read
    // below.
    if (log != nullptr) ::testing::internal::CaptureStderr();
    http::Response r = fernlow::testing::CallHandler(*handler_, endpoint, call);
    if (log != nullptr) *log = ::testing::internal::GetCapturedStderr();
    return r;
  }

  std::vector<model::AuditLog> AuditLogs(std::string_view action) {
    auto page = store::AuditRepo(Db()).List("", action, -1, 0);
    // A failed query fails the test here. Without this check the empty vector returned below would
    // satisfy a test that expects no audit rows.
    EXPECT_TRUE(page) << page.error().message;
    return page ? page->Logs : std::vector<model::AuditLog>{};
  }

  std::unique_ptr<Handler> handler_;
  std::string ann_, bob_, folder_;
};

TEST_F(TrashHandlerTest, ListIsALiteralEmptyListOrTheEntries) {
  http::Response empty = Call(&Handler::List, ann_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "[]");

  model::TrashItem entry = Trash(folder_, ann_, "/a.txt", "a");
  http::Response one = Call(&Handler::List, ann_);
  EXPECT_EQ(one.status, 200);
  boost::json::value listed = boost::json::parse(one.body);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.get_array().size(), 1u);
  EXPECT_EQ(listed.get_array()[0].at("id").as_string(), entry.ID);
  // A list with entries ends in a newline, while the empty list above is exactly "[]" with none.
  EXPECT_EQ(one.body.back(), '\n');
  EXPECT_EQ(Call(&Handler::List, bob_).body, "[]");
}

TEST_F(TrashHandlerTest, RestoreReplyAndAudit) {
  // The entry is made first and its path filled again afterwards, so the restore meets an occupied
  // path and has to take the " (restored)" name.
  model::TrashItem entry = Trash(folder_, ann_, "/docs/report.pdf", "report");
  InsertFile(folder_, ann_, "/docs/report.pdf");
  http::Response r = Call(&Handler::Restore, ann_, entry.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  boost::json::object reply = boost::json::parse(r.body).as_object();
  ASSERT_EQ(reply.size(), 2u);
  // Boost.JSON keeps members in the order they were read, so this checks the order of keys in the
  // reply as well as their names.
  EXPECT_EQ(reply.begin()->key(), "file");
  EXPECT_EQ((reply.begin() + 1)->key(), "ok");
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("file").at("path").as_string(), "/docs/report (restored).pdf");

  std::vector<model::AuditLog> logs = AuditLogs("trash.restore");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].UserID, ann_);
  // The resource is the ID of the file itself, not that of the trash entry, which is gone after
  // the restore.
  EXPECT_EQ(logs[0].Resource, entry.OriginalID);
  EXPECT_EQ(logs[0].Detail, "restored file: report.pdf");  // the name before the rename
  EXPECT_EQ(logs[0].IP, "");
}

TEST_F(TrashHandlerTest, RestoreOfAFolderEntryRepliesWithTheFolder) {
  model::TrashItem entry =
      InsertEntry(ann_, model::TrashType::Folder, R"({"name":"d","path":"/d","owner_id":")" + ann_ + R"("})", "d");
  http::Response r = Call(&Handler::Restore, ann_, entry.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object reply = boost::json::parse(r.body).as_object();
  // The key follows the type of the entry: "folder" takes the place of "file".
  EXPECT_EQ(reply.begin()->key(), "folder");
  EXPECT_EQ(reply.at("folder").at("path").as_string(), "/d");
  EXPECT_EQ(AuditLogs("trash.restore").at(0).Detail, "restored folder: d");
}

TEST_F(TrashHandlerTest, RestoreFailureReplies) {
  struct Case {
    const char* name;
    // Run inside the loop, not while the table is built, so rows and triggers of a later case do
    // not exist yet when an earlier one runs.
    std::function<std::string()> setUp;  // returns the entry ID to restore
    const char* user;                    // "ann" or "bob"
    int status;
    const char* body;
    bool logged = true;  // one line "restore trash item <id>: ..."
  };
  const Case cases[] = {
      {"unknown entry", [] { return std::string("no-such-entry"); }, "ann", 404, R"({"error":"trash item not found"})",
       false},
      {"another user's entry", [&] { return Trash(folder_, ann_, "/x.txt", "x").ID; }, "bob", 403,
       R"({"error":"not authorized"})", false},
      {"corrupted metadata", [&] { return InsertEntry(ann_, model::TrashType::File, "{").ID; }, "ann", 500,
       R"({"error":"corrupted trash metadata"})"},
      {"incomplete metadata", [&] { return InsertEntry(ann_, model::TrashType::File, R"({"name":"n"})").ID; }, "ann",
       500, R"({"error":"incomplete trash metadata"})"},
      {"both names taken",
       [&] {
         // The path and its one fallback name are both occupied, which leaves the restore no name
         // to use.
         std::string id = Trash(folder_, ann_, "/t.txt", "t").ID;
         InsertFile(folder_, ann_, "/t.txt");
         InsertFile(folder_, ann_, "/t (restored).txt");
         return id;
       },
       "ann", 500, R"({"error":"restore failed"})"},
      {"entry cannot be removed",
       [&] {
         std::string id = Trash(folder_, ann_, "/k.txt", "k").ID;
         // The trigger raises the very text of the 404 reply. A handler that chose its reply by
         // message would answer 404 here; the expected 500 comes from the kind and step.
         ExecOk("CREATE TRIGGER keep BEFORE DELETE ON trash BEGIN SELECT RAISE(ABORT, 'trash item not found'); END");
         return id;
       },
       "ann", 500, R"({"error":"failed to remove trash entry"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = c.setUp();
    // Counted after setUp, which inserts files itself, so an equal count below means the failed
    // restore added no row.
    int64_t files = Count("SELECT COUNT(*) FROM files");
    std::string log;
    http::Response r = Call(&Handler::Restore, std::string_view(c.user) == "ann" ? ann_ : bob_, id, &log);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
    if (c.logged) {
      EXPECT_NE(log.find(" restore trash item " + id + ": "), std::string::npos) << log;
      // The first newline must be the last character. An empty log would pass this line, since
      // npos equals size() - 1 for size 0, but the search above has already failed then.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line per failure: " << log;
    } else {
      EXPECT_EQ(log, "");
    }
    // Failure bodies hold JSON text yet are sent as plain text, unlike the successful replies.
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), files);
    ExecOk("DROP TRIGGER IF EXISTS keep");
  }
  EXPECT_TRUE(AuditLogs("trash.restore").empty());
}

// The audit entry is written on the restore's own transaction: a rollback
// from its insert takes the restored row and the removal of the entry back
// with it, and the restore fails as a whole.
TEST_F(TrashHandlerTest, TheRestoresAuditEntryCommitsWithIt) {
  model::TrashItem entry = Trash(folder_, ann_, "/a.txt", "a");
  // RAISE(ROLLBACK) ends the whole transaction, where RAISE(ABORT) would undo only the insert.
  ExecOk("CREATE TRIGGER undo BEFORE INSERT ON audit_logs BEGIN SELECT RAISE(ROLLBACK, 'audit refused'); END");
  std::string log;
  http::Response r = Call(&Handler::Restore, ann_, entry.ID, &log);
  ExecOk("DROP TRIGGER undo");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"restore failed\"}\n");
  EXPECT_NE(log.find("failed to record trash restore audit: audit refused"), std::string::npos) << log;
  // The transaction is already over when the restore tries to commit, so that is the step where
  // the failure shows.
  EXPECT_NE(log.find(" restore trash item " + entry.ID + ": commit: "), std::string::npos) << log;
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);

  // An audit entry that fails alone is logged and leaves the restore be.
  ExecOk("CREATE TRIGGER refuse BEFORE INSERT ON audit_logs BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  // ABORT leaves the transaction open, so the entry kept by the first attempt can now be restored.
  // Call overwrites `log`, so the search below sees this attempt alone.
  r = Call(&Handler::Restore, ann_, entry.ID, &log);
  ExecOk("DROP TRIGGER refuse");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(log.find("failed to record trash restore audit: audit refused"), std::string::npos) << log;
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_TRUE(AuditLogs("trash.restore").empty());
}

TEST_F(TrashHandlerTest, PurgeReplies) {
  model::TrashItem entry = Trash(folder_, ann_, "/a.txt", "a");
  struct Case {
    const char* name;
    const char* trigger;  // SQL run first, "" for none
    std::string user, id;
    int status;
    const char* body;
  };
  // The order matters, as one entry serves the whole table: the refusals must leave it in place
  // for the "purged" case, and the last case needs it gone.
  const Case cases[] = {
      {"unknown entry", "", ann_, "no-such-entry", 404, "{\"error\":\"trash item not found\"}\n"},
      {"another user's entry", "", bob_, entry.ID, 403, "{\"error\":\"not authorized\"}\n"},
      {"removal refused", "CREATE TRIGGER keep BEFORE DELETE ON trash BEGIN SELECT RAISE(ABORT, 'x'); END", ann_,
       entry.ID, 500, "{\"error\":\"failed to purge trash item\"}\n"},
      {"purged", "", ann_, entry.ID, 200, R"({"ok":true})"},
      {"purged already", "", ann_, entry.ID, 404, "{\"error\":\"trash item not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.trigger) ExecOk(c.trigger);
    http::Response r = Call(&Handler::Purge, c.user, c.id);
    ExecOk("DROP TRIGGER IF EXISTS keep");
    EXPECT_EQ(r.status, c.status);
    // The comparison is exact: error bodies end in a newline, the success body does not.
    EXPECT_EQ(r.body, c.body);
  }
  std::vector<model::AuditLog> logs = AuditLogs("trash.purge");
  // Five calls leave one audit row, that of the purge that succeeded.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].UserID, ann_);
  EXPECT_EQ(logs[0].Resource, entry.OriginalID);
  EXPECT_EQ(logs[0].Detail, "purged file: a.txt");
}

TEST_F(TrashHandlerTest, PurgeExpiredReplies) {
  Expire(Trash(folder_, ann_, "/a.txt", "a").ID);
  Expire(Trash(InsertFolder(bob_, "/b"), bob_, "/b.txt", "b").ID);
  Trash(folder_, ann_, "/live.txt", "live");
  // Any user purges every user's expired entries.
  http::Response r = Call(&Handler::PurgeExpired, bob_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"count\":2,\"ok\":true}\n");
  // Two of the three entries had expired, which gives the count of 2; "/live.txt" is the one left.
  EXPECT_EQ(Entries(), 1);

  ExecOk("CREATE TRIGGER keep BEFORE DELETE ON trash BEGIN SELECT RAISE(ABORT, 'x'); END");
  // The trigger fires for each deleted row, so the purge needs an expired entry to run into it;
  // "/live.txt" alone would not be deleted.
  Expire(Trash(folder_, ann_, "/c.txt", "c").ID);
  http::Response failed = Call(&Handler::PurgeExpired, ann_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"failed to purge expired items\"}\n");
}

}  // namespace
}  // namespace fernlow::trash
