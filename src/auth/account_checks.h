// The per-request account checks that follow the token check: a disabled or
// vanished account is refused, and the administrator routes require the
// administrator role as the database has it now (not as the token says).
// Each check reads the account once per request through the auth Service;
// a read that fails for a reason of the server's own is answered as the
// check's refusal and logged once, with the request's path. Thread-safe.
#pragma once

#include "auth/service.h"
#include "http/message.h"

namespace fernlow::auth {

// 401 {"error":"user not found"} when the caller's account cannot be read,
// 403 {"error":"account disabled"} when it is disabled. A request without a
// caller passes unchanged. `accounts` must outlive the middleware.
http::Middleware DisabledCheckMiddleware(Service& accounts);

// 403 {"error":"admin access required"} unless the caller's role is "admin".
http::Middleware RequireAdmin(Service& accounts);

}  // namespace fernlow::auth
