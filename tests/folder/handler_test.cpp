// The folder endpoints' failure replies through the real service on a real
// database: a database that fails under an endpoint (a table renamed away)
// gets the endpoint's fixed reply and one line in the log, a change whose
// event cannot be stored leaves nothing of itself, and the caller's own
// faults are answered without a line.
#include "folder/handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/byte_source.h"
#include "support/handler_call.h"
#include "sync/sync_fixture.h"

namespace fernlow::folder {
namespace {

using Endpoint = http::Response (Handler::*)(http::Request&);

class FolderHandlerTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_ = std::make_unique<Service>(Db(), *merkle_);
    handler_ = std::make_unique<Handler>(*service_);
    ann_ = InsertUser("ann@example.com");
    auto top = service_->Create("Top", ann_, std::nullopt, std::nullopt);
    ASSERT_TRUE(top) << top.error().message;
    top_ = top->ID;
    auto sub = service_->Create("Sub", ann_, top_, std::nullopt);
    ASSERT_TRUE(sub) << sub.error().message;
    sub_ = sub->ID;
  }

  struct Call {
    Endpoint endpoint;
    std::string method, route, id, body;
  };

  // Runs the call as Ann; `log` receives what the server logged meanwhile.
  http::Response Run(const Call& call, std::string& log) {
    fernlow::testing::HandlerCall request{.user = ann_,
                                          .body = call.body,
                                          .method = call.method,
                                          .route = call.route,
                                          .headers = {{"Content-Type", "application/json"}}};
    if (!call.id.empty()) request.params["id"] = call.id;
    ::testing::internal::CaptureStderr();
    http::Response r = fernlow::testing::CallHandler(*handler_, call.endpoint, request);
    log = ::testing::internal::GetCapturedStderr();
    return r;
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<Handler> handler_;
  std::string ann_, top_, sub_;
};

TEST_F(FolderHandlerTest, AFailingDatabaseGetsTheEndpointsReplyAndOneLogLine) {
  struct Case {
    const char* name;
    const char* table;  // renamed away for the call, "" for none
    Call call;
    int status;
    std::string reply;
    std::string logged;  // the start of the one line expected, "" for none
  };
  const Case cases[] = {
      {"list",
       "folders",
       {&Handler::List, "GET", "/api/folders/"},
       500,
       R"({"error":"failed to list folders"})",
       "GET /api/folders/: "},
      {"list spaces",
       "folders",
       {&Handler::ListSpaces, "GET", "/api/spaces/"},
       500,
       R"({"error":"failed to list spaces"})",
       "GET /api/spaces/: "},
      {"tree",
       "files",
       {&Handler::GetTree, "GET", "/api/folders/{id}/tree", top_},
       404,
       R"({"error":"folder not found"})",
       "GET /api/folders/{id}/tree: "},
      {"create space",
       "folders",
       {&Handler::CreateSpace, "POST", "/api/spaces/", "", R"({"name":"S","space_type":"project"})"},
       400,
       R"({"error":"operation failed"})",
       "POST /api/spaces/: "},
      // The event is part of the change: without it, no change.
      {"create",
       "sync_events",
       {&Handler::Create, "POST", "/api/folders/", "", R"({"name":"New"})"},
       400,
       R"({"error":"operation failed"})",
       "POST /api/folders/: record folder create event: "},
      {"rename",
       "sync_events",
       {&Handler::Update, "PUT", "/api/folders/{id}", sub_, R"({"name":"Renamed"})"},
       400,
       R"({"error":"operation failed"})",
       "PUT /api/folders/{id}: record folder rename event: "},
      {"delete",
       "sync_events",
       {&Handler::Delete, "DELETE", "/api/folders/{id}", sub_},
       500,
       R"({"error":"failed to delete folder"})",
       "delete folder error: record folder delete event: "},
      // The caller's own fault: no line.
      {"invalid name",
       "",
       {&Handler::Create, "POST", "/api/folders/", "", R"({"name":"a/b"})"},
       400,
       R"({"error":"operation failed"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.table;
    if (!table.empty()) ExecOk("ALTER TABLE " + table + " RENAME TO gone");
    std::string log;
    http::Response r = Run(c.call, log);
    if (!table.empty()) ExecOk("ALTER TABLE gone RENAME TO " + table);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(" " + c.logged), std::string::npos) << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line per failure: " << log;
    }
    // Nothing of a failed change stays behind.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE path = '/Top/Sub' AND deleting_by IS NULL"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 2);
  }
}

TEST_F(FolderHandlerTest, AMoveRecordsItsEventWithTheChange) {
  auto other = service_->Create("Other", ann_, std::nullopt, std::nullopt);
  ASSERT_TRUE(other) << other.error().message;
  std::string log;
  http::Response r =
      Run({&Handler::Update, "PUT", "/api/folders/{id}", sub_, R"({"parent_id":")" + other->ID + "\"}"}, log);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(log, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id = ? AND path = '/Other/Sub'", sub_), 1);
  // In the log of the folder it left, listed for the one it entered.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE folder_id = ? AND also_folder_id = ? AND action = 'move' "
                  "AND path = '/Other/Sub'",
                  top_, other->ID),
            1);
}

}  // namespace
}  // namespace fernlow::folder
