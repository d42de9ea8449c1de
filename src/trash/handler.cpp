/*
 * Serves the trash endpoints by passing the caller's identity and the path's id to the service,
 * then writing its result as JSON. Each endpoint returns early on failure through its own constant
 * table, which turns the error's kind, and for some the step it stopped at, into a status and
 * text. The handler keeps no state between requests.
 */
#include "trash/handler.h"

#include <boost/json/object.hpp>

#include <string>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "http/failure_replies.h"
#include "http/reply.h"
#include "model/json_list.h"

namespace fernlow::trash {

namespace {

using http::StageRule;

const http::FailureReplies kListFailed({}, {ErrorKind::Internal, 500, "internal server error"});

// Each step of a restore has its reply; the refusals are the caller's, the
// rest are worth a line in the log.
constexpr std::string_view kRestoreLog = "restore trash item {id}";
// An internal error at Step::Entry answers 404 with the same text as an entry that does not exist,
// but carries the log text too. Internal errors at steps without a rule of their own get "restore
// failed".
const http::FailureReplies kRestoreFailed(
    {
        {ErrorKind::NotFound, 404, "trash item not found"},
        StageRule(Step::Entry, ErrorKind::Internal, 404, "trash item not found", kRestoreLog),
        {ErrorKind::Forbidden, 403, "not authorized"},
        StageRule(Step::Metadata, ErrorKind::Internal, 500, "corrupted trash metadata", kRestoreLog),
        StageRule(Step::MetadataFields, ErrorKind::Internal, 500, "incomplete trash metadata", kRestoreLog),
        StageRule(Step::EntryRemoval, ErrorKind::Internal, 500, "failed to remove trash entry", kRestoreLog),
    },
    {ErrorKind::Internal, 500, "restore failed", 0, kRestoreLog});

// The same 404 for an internal error at Step::Entry as in a restore, but without a log text.
const http::FailureReplies kPurgeFailed(
    {
        {ErrorKind::NotFound, 404, "trash item not found"},
        StageRule(Step::Entry, ErrorKind::Internal, 404, "trash item not found"),
        {ErrorKind::Forbidden, 403, "not authorized"},
    },
    {ErrorKind::Internal, 500, "failed to purge trash item"});

const http::FailureReplies kPurgeExpiredFailed({}, {ErrorKind::Internal, 500, "failed to purge expired items"});

}  // namespace

http::Response Handler::List(http::Request& req) {
  model::JsonListWriter list;
  // Items are added to the list as the service visits them. The reply is built only after the
  // status is checked, so a failure midway drops the partial list.
  auto st = service_.EachUsable(auth::GetUserID(req), [&](const model::TrashItem& item) { list.Add(ToJson(item)); });
  if (!st) return kListFailed.Reply(req, st.error());
  // An empty trash is the literal "[]", not the null of an empty list.
  return http::ListTextReply(std::move(list).Text());
}

http::Response Handler::Restore(http::Request& req) {
  auto restored = service_.Restore(req.Param("id"), auth::GetActor(req));
  if (!restored) return kRestoreFailed.Reply(req, restored.error());
  boost::json::object reply;
  if (restored->File) {
    reply["file"] = model::ToJson(*restored->File);
  } else {
    // Folder is dereferenced without a check: a successful restore must set it whenever File is
    // empty.
    reply["folder"] = model::ToJson(*restored->Folder);
  }
  reply["ok"] = true;
  return http::JsonReply(reply);
}

http::Response Handler::Purge(http::Request& req) {
  auto purged = service_.Purge(req.Param("id"), auth::GetUserID(req));
  if (!purged) return kPurgeFailed.Reply(req, purged.error());
  return http::LiteralReply(200, "application/json", R"({"ok":true})");
}

http::Response Handler::PurgeExpired(http::Request& req) {
  // Any signed-in user may trigger it; it purges every user's expired entries.
  auto count = service_.PurgeExpired();
  if (!count) return kPurgeExpiredFailed.Reply(req, count.error());
  // Finding nothing to purge is a success too: the count is then 0 and ok stays true.
  return http::JsonReply(boost::json::object{{"count", *count}, {"ok", true}});
}

}  // namespace fernlow::trash
