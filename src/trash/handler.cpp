#include "trash/handler.h"

#include <boost/json/object.hpp>

#include <string>

#include "auth/token_middleware.h"
#include "base/log.h"
#include "http/reply.h"
#include "model/audit.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::trash {

namespace {

http::Response ItemNotFound() { return http::ErrorJson(404, "trash item not found"); }
http::Response NotAuthorized() { return http::ErrorJson(403, "not authorized"); }

http::Response RestoreFailureReply(RestoreFailure failure) {
  switch (failure) {
    case RestoreFailure::NotFound:
      return ItemNotFound();
    case RestoreFailure::NotAuthorized:
      return NotAuthorized();
    case RestoreFailure::CorruptedMetadata:
      return http::ErrorJson(500, "corrupted trash metadata");
    case RestoreFailure::IncompleteMetadata:
      return http::ErrorJson(500, "incomplete trash metadata");
    case RestoreFailure::EntryNotRemoved:
      return http::ErrorJson(500, "failed to remove trash entry");
    case RestoreFailure::RestoreFailed:
      break;
  }
  return http::ErrorJson(500, "restore failed");
}

}  // namespace

http::Response Handler::List(http::Request& req) {
  auto items = service_.List(auth::GetUserID(req));
  if (!items) return http::ErrorJson(500, "internal server error");
  // An empty trash is the literal "[]", not the null of an empty list.
  return http::ListReply(model::ToJsonList(*items));
}

http::Response Handler::Restore(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  auto restored = service_.Restore(req.Param("id"), userID);
  if (!restored) {
    const RestoreFailure failure = restored.error().Failure;
    // The refusals are the caller's; the rest are worth a line in the log.
    if (failure != RestoreFailure::NotFound && failure != RestoreFailure::NotAuthorized) {
      Logf("restore trash item {}: {}", req.Param("id"), restored.error().Cause.message);
    }
    return RestoreFailureReply(failure);
  }
  // The detail names the entry as it was, before any " (restored)" rename.
  Audit(userID, model::AuditTrashRestore, restored->Entry, "restored");
  boost::json::object reply;
  if (restored->File) {
    reply["file"] = model::ToJson(*restored->File);
  } else {
    reply["folder"] = model::ToJson(*restored->Folder);
  }
  reply["ok"] = true;
  return http::JsonReply(reply);
}

http::Response Handler::Purge(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  auto purged = service_.Purge(req.Param("id"), userID);
  if (!purged) {
    if (purged.error().IsNotFound()) return ItemNotFound();
    if (purged.error().IsForbidden()) return NotAuthorized();
    return http::ErrorJson(500, "failed to purge trash item");
  }
  Audit(userID, model::AuditTrashPurge, *purged, "purged");
  return http::LiteralReply(200, "application/json", R"({"ok":true})");
}

http::Response Handler::PurgeExpired(http::Request& /*req*/) {
  // Any signed-in user may trigger it; it purges every user's expired entries.
  auto count = service_.PurgeExpired();
  if (!count) return http::ErrorJson(500, "failed to purge expired items");
  return http::JsonReply(boost::json::object{{"count", *count}, {"ok", true}});
}

void Handler::Audit(std::string_view userID, std::string_view action, const model::TrashItem& entry,
                    std::string_view verb) {
  model::AuditLog log{
      .UserID = std::string(userID),
      .Action = std::string(action),
      .Resource = entry.OriginalID,
      .Detail = std::string(verb) + " " + entry.OriginalType + ": " + entry.Name,
  };
  (void)audit_.Create(log);
}

}  // namespace fernlow::trash
