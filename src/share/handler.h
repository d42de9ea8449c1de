// The share endpoints, in two forms over one share Service: /api/shares,
// which shares with a user by address or with a group, shows the service's
// reason when a creation fails, and lists what others share with the
// caller; and /api/permissions, which shares with users only and answers
// every failure with "operation failed".
// These methods read the caller and the request, ask the service, and
// answer its failures through each endpoint's table (http::FailureReplies),
// which logs the server's own causes.
//
// Thread-safety: holds a reference to the thread-safe service only; safe
// from any thread.
#pragma once

#include "http/message.h"
#include "share/service.h"

namespace fernlow::share {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  // GET /api/shares?folder_id=
  http::Response List(http::Request& req);
  // GET /api/shares/incoming: the folders shared with the caller.
  http::Response ListIncoming(http::Request& req);
  // POST /api/shares
  http::Response Create(http::Request& req);
  // PUT /api/shares/{id}
  http::Response Update(http::Request& req);
  // DELETE /api/shares/{id}
  http::Response Delete(http::Request& req);

  // GET /api/permissions?target_id=
  http::Response ListPermissions(http::Request& req);
  // POST /api/permissions
  http::Response CreatePermission(http::Request& req);
  // PUT /api/permissions/{id}
  http::Response UpdatePermission(http::Request& req);
  // DELETE /api/permissions/{id}
  http::Response DeletePermission(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::share
