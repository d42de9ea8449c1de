// The two ends of a WebSocket ticket (auth/ticket_store.h) on the wire: the
// endpoint that issues one to a signed-in caller, and the check that spends
// it on the handshake in place of the token check.
//
// Thread-safe; the store must outlive both.
#pragma once

#include "auth/ticket_store.h"
#include "http/message.h"

namespace fernlow::auth {

class TicketHandler {
 public:
  explicit TicketHandler(TicketStore& tickets) : tickets_(tickets) {}

  // POST /api/sync/ws-ticket, behind the API group's checks:
  // {"ticket":"<43 characters>","expires_in":<whole seconds>}. 429
  // {"error":"too many tickets"} when the store is full, 500 {"error":"failed
  // to issue ticket"} when the random source fails.
  http::Response IssueTicket(http::Request& req);

 private:
  TicketStore& tickets_;
};

// The WebSocket handshake's authentication. A request whose query has a
// `ticket` parameter is authenticated by that ticket alone, which is spent:
// the caller and his e-mail address go into the context as the token check
// puts them, and an unknown, spent or expired ticket gets 401 {"error":
// "invalid or expired ticket"}. Any other request passes `tokenCheck`, so
// a token is still read from the Authorization header only.
http::Middleware TicketOrTokenMiddleware(TicketStore& tickets, http::Middleware tokenCheck);

}  // namespace fernlow::auth
