// The /api/admin endpoints of the administrators' console. The routes sit
// behind the administrator check, so these methods do not test the role
// again; they read the request, call the admin Service and answer its
// failures through each endpoint's table (http::FailureReplies), which also
// logs the causes that are the server's own.
//
// Thread-safety: holds a reference to the thread-safe service only.
#pragma once

#include "admin/service.h"
#include "http/message.h"

namespace fernlow::admin {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  // GET /api/admin/dashboard
  http::Response Dashboard(http::Request& req);
  // GET /api/admin/users
  http::Response ListUsers(http::Request& req);
  // PUT and POST /api/admin/users/{id}/role
  http::Response UpdateUserRole(http::Request& req);
  // POST /api/admin/users/{id}/disable
  http::Response DisableUser(http::Request& req);
  // POST /api/admin/users/{id}/enable
  http::Response EnableUser(http::Request& req);
  // GET /api/admin/audit-logs and GET /api/admin/audit
  http::Response AuditLogs(http::Request& req);
  // GET /api/admin/spaces
  http::Response ListSpaces(http::Request& req);
  // GET /api/admin/groups
  http::Response ListGroups(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::admin
