/*
 * Answers the admin requests: each handler makes one call on service_ and turns its outcome into a
 * JSON reply. Handlers that change an account first pack who acts, on whom and from which address
 * with ChangeOf. Service errors are answered with fixed texts, so their own messages stay out of
 * the replies, and they become a 500 except where an Invalid error is mapped to a 400.
 */
#include "admin/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/audit.h"
#include "model/json_list.h"

namespace fernlow::admin {

namespace {

http::Response InternalServerError() { return http::ErrorJson(500, "internal server error"); }

http::Response Ok() { return http::LiteralReply(200, "application/json", R"({"ok":true})"); }

// The target is the route's "id" parameter, while the actor comes from the auth layer and not from
// anything in the body. The designated initializers must follow the member order of AccountChange.
AccountChange ChangeOf(const http::Request& req) {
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
  // The http:: prefix is needed: without it the call would name this template, which cannot deduce
  // T from nullptr.
  if (items.empty()) return http::ListReply(nullptr);
  boost::json::array out;
  out.reserve(items.size());
  // The item type selects the ToJson overload above, so listing another type needs an overload for
  // it.
  for (const T& item : items) out.emplace_back(ToJson(item));
  return http::JsonReply(out);
}

}  // namespace

http::Response Handler::Dashboard(http::Request& /*req*/) {
  auto stats = service_.Dashboard();
  if (!stats) {
    // Anything but UserCount leaves the switch and gets the user list's text.
    switch (stats.error().Failure) {
      case DashboardFailure::UserCount:
        return http::ErrorJson(500, "failed to fetch user count");
      case DashboardFailure::UserList:
        break;
    }
    return http::ErrorJson(500, "failed to fetch users");
  }
  // The object keeps insertion order, so these assignments set the order of the keys.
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

http::Response Handler::ListUsers(http::Request& /*req*/) {
  auto users = service_.ListUsers();
  if (!users) return InternalServerError();
  return http::ListReply(model::ToJsonList(*users));
}

http::Response Handler::UpdateUserRole(http::Request& req) {
  std::string role;
  JsonFields fields;
  fields.Text("role", role);
  if (auto bad = http::DecodeJsonBody(req, fields, "invalid request")) return std::move(*bad);
  auto user = service_.UpdateUserRole(ChangeOf(req), role);
  if (!user) {
    if (user.error().IsInvalid()) return http::ErrorJson(400, "invalid role");
    return InternalServerError();
  }
  // Success may still hold no user: that is answered with JSON null, not as an error.
  if (!*user) return http::JsonReply(nullptr);
  return http::JsonReply(model::ToJson(**user));
}

http::Response Handler::DisableUser(http::Request& req) {
  auto disabled = service_.DisableUser(ChangeOf(req));
  if (!disabled) {
    // Any Invalid error gets this text, so a second Invalid cause in the service would be
    // misreported here.
    if (disabled.error().IsInvalid()) return http::ErrorJson(400, "cannot disable yourself");
    return InternalServerError();
  }
  return Ok();
}

http::Response Handler::EnableUser(http::Request& req) {
  // Unlike in DisableUser, an Invalid error is a 500 here too.
  if (!service_.EnableUser(ChangeOf(req))) return InternalServerError();
  return Ok();
}

http::Response Handler::AuditLogs(http::Request& req) {
  AuditPageBounds page = ParseAuditPageBounds(req.Query("limit"), req.Query("offset"));
  auto logs = service_.AuditLogs(req.Query("user_id"), req.Query("action"), page);
  if (!logs) return InternalServerError();
  boost::json::object o;
  // The reply repeats the parsed bounds given to the service, not the raw query texts.
  o["limit"] = page.Limit;
  o["logs"] = model::ToJsonList(logs->Logs);
  o["offset"] = page.Offset;
  o["total"] = logs->Total;
  return http::JsonReply(o);
}

http::Response Handler::ListSpaces(http::Request& /*req*/) {
  auto spaces = service_.ListSpaces();
  if (!spaces) return http::ErrorJson(500, "failed to list spaces");
  return ListReply(*spaces);
}

http::Response Handler::ListGroups(http::Request& /*req*/) {
  auto groups = service_.ListGroups();
  if (!groups) return http::ErrorJson(500, "failed to list groups");
  return ListReply(*groups);
}

}  // namespace fernlow::admin
