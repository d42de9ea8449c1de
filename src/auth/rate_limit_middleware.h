// The two request limits of the route groups, built on RateLimiter: per
// client address on the login routes, per user on the API routes. A refused
// request ends with 429 {"error":"too many requests"} and the handler does
// not run. Thread-safe; the limiter locks itself.
#pragma once

#include <memory>

#include "auth/rate_limiter.h"
#include "http/message.h"

namespace fernlow::auth {

// Keyed by the client address in the context ("client_ip"), or by the
// request's peer address when none was stored.
http::Middleware RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

// Keyed by the authenticated user's identifier ("user_id"). A request
// without one passes and uses nothing.
http::Middleware UserRateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

}  // namespace fernlow::auth
