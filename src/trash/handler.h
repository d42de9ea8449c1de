// The /api/trash endpoints: list, restore and purge one's own entries, and
// purge every user's expired entries. The rules, and the audit entries of
// restores and purges, live in the trash Service; these methods read the
// caller and the path, ask the service and write the replies, a failure
// through the endpoint's table of failure replies (http/failure_replies.h).
//
// Thread-safety: holds a reference to the thread-safe service only; safe
// from any thread.
#pragma once

#include "http/message.h"
#include "trash/service.h"

namespace fernlow::trash {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  // GET /api/trash
  http::Response List(http::Request& req);
  // POST /api/trash/{id}/restore
  http::Response Restore(http::Request& req);
  // DELETE /api/trash/{id}
  http::Response Purge(http::Request& req);
  // DELETE /api/trash/purge and POST /api/trash/purge-expired
  http::Response PurgeExpired(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::trash
