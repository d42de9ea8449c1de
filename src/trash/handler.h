// The /api/trash endpoints: list, restore and purge one's own entries, and
// purge every user's expired entries. The rules live in the trash Service;
// these methods read the caller and the path, pick the reply from the kind
// of failure and write the audit entries of restores and purges (whose own
// failures are ignored).
//
// Thread-safety: holds a reference to the thread-safe service and a
// repository over the shared database; safe from any thread.
#pragma once

#include "http/message.h"
#include "store/audit_repo.h"
#include "trash/service.h"

namespace fernlow::trash {

class Handler {
 public:
  // `service` must outlive the handler.
  Handler(Service& service, store::AuditRepo audit) : service_(service), audit_(audit) {}

  // GET /api/trash
  http::Response List(http::Request& req);
  // POST /api/trash/{id}/restore
  http::Response Restore(http::Request& req);
  // DELETE /api/trash/{id}
  http::Response Purge(http::Request& req);
  // DELETE /api/trash/purge and POST /api/trash/purge-expired
  http::Response PurgeExpired(http::Request& req);

 private:
  void Audit(std::string_view userID, std::string_view action, const model::TrashItem& entry,
             std::string_view verb);

  Service& service_;
  store::AuditRepo audit_;
};

}  // namespace fernlow::trash
