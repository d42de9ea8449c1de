#include "http/failure_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::http {
namespace {

enum class Step { Content = 1, Row };

const FailureReplies kTable(
    {
        {ErrorKind::NotFound, 404, "file not found"},
        {ErrorKind::Invalid, 400, "{}"},
        StageRule(Step::Row, ErrorKind::Internal, 500, "create file error", "complete upload error"),
    },
    {ErrorKind::Internal, 500, "upload failed"});

Request At(std::string route) {
  Request req;
  req.method = "POST";
  req.path = "/api/x/1";
  req.route = std::move(route);
  return req;
}

TEST(FailureRepliesTest, PicksTheRuleOfTheKindAndStageAndLogsOnlyTheServersOwnCauses) {
  struct Case {
    Error cause;
    int status;
    std::string body;
    std::string logged;  // "" when no line is expected
  };
  const Case cases[] = {
      // the caller's faults: no line
      {NotFoundError(), 404, R"({"error":"file not found"})", ""},
      {InvalidError("name is required"), 400, R"({"error":"name is required"})", ""},
      {ForbiddenError("no role"), 500, R"({"error":"upload failed"})", ""},
      // a stage rule wins only at its stage, and logs with its own text
      {AtStage(Step::Row, InternalError("disk I/O")), 500, R"({"error":"create file error"})",
       "complete upload error: disk I/O"},
      {AtStage(Step::Content, InternalError("disk I/O")), 500, R"({"error":"upload failed"})",
       "POST /api/x/{id}: disk I/O"},
      {ConstraintError("UNIQUE constraint failed"), 500, R"({"error":"upload failed"})",
       "POST /api/x/{id}: UNIQUE constraint failed"},
      // a full disk is never the client's fault
      {NoSpaceError("write: no space left"), 507, R"({"error":"insufficient storage"})",
       "POST /api/x/{id}: write: no space left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause.message);
    testing::internal::CaptureStderr();
    Response r = kTable.Reply(At("/api/x/{id}"), c.cause);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line per failure: " << log;
    }
  }
}

TEST(FailureRepliesTest, WrappingKeepsTheStage) {
  Error wrapped = WrapError("complete", AtStage(Step::Row, InternalError("busy")));
  EXPECT_EQ(kTable.Reply(At("/r"), wrapped).body, R"({"error":"create file error"})"
                                                  "\n");
}

TEST(FailureRepliesTest, TheEndpointsOwnLineNamesPathParameters) {
  const FailureReplies table({}, {ErrorKind::Internal, 500, "restore failed", 0, "restore trash item {id}"});
  Request req = At("/api/trash/{id}/restore");
  req.params["id"] = "t-1";
  testing::internal::CaptureStderr();
  table.Reply(req, InternalError("disk I/O"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("restore trash item t-1: disk I/O\n"), std::string::npos);
}

TEST(FailureRepliesTest, ARequestBeforeRoutingIsLoggedWithItsPath) {
  testing::internal::CaptureStderr();
  kTable.Reply(At(""), InternalError("boom"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("POST /api/x/1: boom"), std::string::npos);
}

}  // namespace
}  // namespace fernlow::http
