/*
 * Turns admin requests into calls on service_ and writes the results as JSON: dashboard counts,
 * listings, audit pages and account changes. A method that gets a failed result returns at once
 * through one of the constant failure tables, so the success path below that check can dereference
 * the result freely. The three account changes build their service argument with ChangeOf, which
 * records who acts, on whom and from which address. Space and group listings share ListReply,
 * which picks the matching ToJson for each item.
 */
#include "admin/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/audit.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::admin {

namespace {

constexpr std::string_view kInternalServerError = "internal server error";

// Each endpoint's table from a failure to its reply (and its one log line
// when the cause is the server's own).
const http::FailureReplies kDashboardFailures({http::StageRule(DashboardStage::UserCount, ErrorKind::Internal, 500,
                                                               "failed to fetch user count")},
                                              {ErrorKind::Internal, 500, "failed to fetch users"});
const http::FailureReplies kInternalFailures({}, {ErrorKind::Internal, 500, kInternalServerError});
// The rule matches on the kind alone, so an Invalid failure from DisableUser reads "cannot disable
// yourself" whatever its own message says. A second Invalid reason in the service would need a
// rule of its own here.
const http::FailureReplies kDisableFailures({{ErrorKind::Invalid, 400, "cannot disable yourself"}},
                                            {ErrorKind::Internal, 500, kInternalServerError});
const http::FailureReplies kSpacesFailures({}, {ErrorKind::Internal, 500, "failed to list spaces"});
const http::FailureReplies kGroupsFailures({}, {ErrorKind::Internal, 500, "failed to list groups"});

http::Response Ok() { return http::LiteralReply(200, "application/json", R"({"ok":true})"); }

AccountChange ChangeOf(const http::Request& req) {
  // The actor comes from the request's authentication and the target from the path, so a route
  // leading to these changes must name its segment "id".
  return AccountChange{
      .ActorID = auth::GetUserID(req),
      .TargetID = std::string(req.Param("id")),
      .IP = auth::GetClientIP(req),
  };
}

// The folder's keys, then the sizes of the files directly in it.
boost::json::object ToJson(const SpaceInfo& s) {
  boost::json::object o = model::ToJson(s.Space);
  o["file_count"] = s.FileCount;
  o["storage_used_bytes"] = s.StorageUsedBytes;
  return o;
}

boost::json::object ToJson(const GroupInfo& g) {
  boost::json::object o = model::ToJson(g.Group);
  o["member_count"] = g.MemberCount;
  return o;
}

// Listings here are the literal "[]" when empty, not the null of an empty
// list.
template <typename T>
http::Response ListReply(const std::vector<T>& items) {
  // ToJson is overloaded, so its bare name could not be deduced as an argument; the lambda lets
  // the type of the item choose.
  return http::ListTextReply(model::WriteJsonList(items, [](const T& item) { return ToJson(item); }));
}

}  // namespace

http::Response Handler::Dashboard(http::Request& req) {
  auto stats = service_.Dashboard();
  // A failure at the UserCount stage answers "failed to fetch user count"; one that no rule
  // matches falls back to "failed to fetch users".
  if (!stats) return kDashboardFailures.Reply(req, stats.error());
  boost::json::object o;
  o["active_users"] = stats->ActiveUsers;
  o["admin_users"] = stats->AdminUsers;
  o["disabled_users"] = stats->DisabledUsers;
  o["storage_used_bytes"] = stats->StorageUsedBytes;
  o["total_files"] = stats->TotalFiles;
  o["total_spaces"] = stats->TotalSpaces;
  o["total_users"] = stats->TotalUsers;
  return http::JsonReply(o);
}

http::Response Handler::ListUsers(http::Request& req) {
  auto users = service_.ListUsers();
  if (!users) return kInternalFailures.Reply(req, users.error());
  return http::ListTextReply(model::WriteJsonList(*users));
}

http::Response Handler::UpdateUserRole(http::Request& req) {
  std::string role;
  JsonFields fields;
  fields.Text("role", role);
  if (auto bad = http::DecodeJsonBody(req, fields, "invalid request")) return std::move(*bad);
  // A role left empty by the body takes the same path as an unknown one: text that names no
  // UserRole ends in a 400 before the service is called.
  std::optional<model::UserRole> userRole = model::FromText<model::UserRole>(role);
  if (!userRole) return http::ErrorJson(400, "invalid role");
  auto user = service_.UpdateUserRole(ChangeOf(req), *userRole);
  if (!user) return kInternalFailures.Reply(req, user.error());
  // Success may still carry no user, so this second check must come before the double dereference;
  // the reply is then a JSON null.
  if (!*user) return http::JsonReply(nullptr);
  return http::JsonReply(model::ToJson(**user));
}

http::Response Handler::DisableUser(http::Request& req) {
  auto disabled = service_.DisableUser(ChangeOf(req));
  if (!disabled) return kDisableFailures.Reply(req, disabled.error());
  return Ok();
}

http::Response Handler::EnableUser(http::Request& req) {
  if (auto enabled = service_.EnableUser(ChangeOf(req)); !enabled) return kInternalFailures.Reply(req, enabled.error());
  return Ok();
}

http::Response Handler::AuditLogs(http::Request& req) {
  // The service and the reply both use these parsed bounds, so the client sees the limit and
  // offset that were applied, not the text it sent.
  AuditPageBounds page = ParseAuditPageBounds(req.Query("limit"), req.Query("offset"));
  auto logs = service_.AuditLogs(req.Query("user_id"), req.Query("action"), page);
  if (!logs) return kInternalFailures.Reply(req, logs.error());
  boost::json::object o;
  o["limit"] = page.Limit;
  o["logs"] = model::ToJsonList(logs->Logs);
  o["offset"] = page.Offset;
  o["total"] = logs->Total;
  return http::JsonReply(o);
}

http::Response Handler::ListSpaces(http::Request& req) {
  auto spaces = service_.ListSpaces();
  if (!spaces) return kSpacesFailures.Reply(req, spaces.error());
  return ListReply(*spaces);
}

http::Response Handler::ListGroups(http::Request& req) {
  auto groups = service_.ListGroups();
  if (!groups) return kGroupsFailures.Reply(req, groups.error());
  return ListReply(*groups);
}

}  // namespace fernlow::admin
