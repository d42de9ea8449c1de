/*
 * Issues WebSocket tickets to callers already identified in the request context, and wraps a
 * handler so that a ticket in the query can stand in for the token check. Both ends meet in the
 * TicketStore, held by reference.
 */
#include "auth/ws_ticket.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <utility>

#include "auth/token_middleware.h"
#include "http/failure_replies.h"
#include "http/reply.h"

namespace fernlow::auth {

namespace {

const http::FailureReplies kIssueFailures({{ErrorKind::TooMany, 429, "too many tickets"}},
                                          {ErrorKind::Internal, 500, "failed to issue ticket", 0, "ws ticket error"});

}  // namespace

http::Response TicketHandler::IssueTicket(http::Request& req) {
  auto ticket = tickets_.Issue(GetUserID(req), req.ContextValue(kUserEmailKey));
  if (!ticket) return kIssueFailures.Reply(req, ticket.error());
  // The cast truncates, so a fraction of a second is never announced as a whole one.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tickets_.Lifetime()).count();
  return http::JsonReply(boost::json::object{{"ticket", std::move(*ticket)}, {"expires_in", seconds}});
}

http::Middleware TicketOrTokenMiddleware(TicketStore& tickets, http::Middleware tokenCheck) {
  return [&tickets, tokenCheck = std::move(tokenCheck)](http::Handler next) -> http::Handler {
    // Takes its own copy of next, so this must run before next is moved into the lambda below.
    http::Handler withToken = tokenCheck(next);
    return [&tickets, next = std::move(next), withToken = std::move(withToken)](http::Request& req) {
      // Presence alone decides: a bad ticket is not rescued by a valid Authorization header.
      if (!req.HasQuery("ticket")) return withToken(req);
      auto holder = tickets.Redeem(req.Query("ticket"));
      if (!holder) return http::ErrorJson(401, "invalid or expired ticket");
      req.context.insert_or_assign(std::string(kUserIDKey), std::move(holder->UserID));
      req.context.insert_or_assign(std::string(kUserEmailKey), std::move(holder->Email));
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
