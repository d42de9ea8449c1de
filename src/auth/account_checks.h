// The per-request account checks that follow the token check: a disabled or
// vanished account is refused, and the administrator routes require the
// administrator role as the database has it now (not as the token says).
// Each check reads the user once per request; thread-safe.
#pragma once

#include "http/message.h"
#include "store/user_repo.h"

namespace fernlow::auth {

// 401 {"error":"user not found"} when the caller's account cannot be read,
// 403 {"error":"account disabled"} when it is disabled. A request without a
// caller passes unchanged.
http::Middleware DisabledCheckMiddleware(store::UserRepo users);

// 403 {"error":"admin access required"} unless the caller's role is "admin".
http::Middleware RequireAdmin(store::UserRepo users);

}  // namespace fernlow::auth
