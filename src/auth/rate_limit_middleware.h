// The two request limits of the route groups, built on RateLimiter: per
// client address on the login routes, per user on the API routes. A refused
// request ends with 429 {"error":"too many requests"} and the handler does
// not run. Every refusal of a limiter, these and the handlers' own, carries
// Retry-After: the whole seconds until the caller's bucket holds a token.
// Thread-safe; the limiter locks itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/rate_limiter.h"
#include "http/message.h"

namespace fernlow::auth {

// The 429 error reply of a limiter's refusal, with its Retry-After.
http::Response TooManyRequests(std::string_view message, const RateLimiter::Verdict& refusal);

// Keyed by the client address in the context ("client_ip"), or by the
// request's peer address when none was stored, as ClientAddressKey gives it.
http::Middleware RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

// The bucket key of a client address: an IPv4 address (also one written
// IPv4-mapped, ::ffff:a.b.c.d) stands for itself; an IPv6 address for its
// /64 network ("2001:db8:0:1::/64"), because one subscriber is routinely
// given a whole /64 and could otherwise take a fresh bucket per address. A
// port is dropped; a text that is no address is its own key.
std::string ClientAddressKey(std::string_view address);

// Keyed by the authenticated user's identifier ("user_id"). A request
// without one passes and uses nothing.
http::Middleware UserRateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

}  // namespace fernlow::auth
