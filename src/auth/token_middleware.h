// Request authentication: the token check in front of every protected
// route, and the accessors through which handlers learn who is calling.
//
// The check reads the "Authorization" header only ("Bearer " and a token;
// no cookie, query parameter or other header), validates the token with a
// TokenCodec and stores the caller's identifier and e-mail address in the
// request context under "user_id" and "user_email". It does not read the
// user table; whether the account exists and is enabled is a later check.
// Failures end the request with a 401 whose text names only the kind of
// failure, never the token's details.
//
// Everything here is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "http/message.h"

namespace fernlow::auth {

// Keys of the request context set by the token check and by the HTTP
// layer's client-address step.
inline constexpr std::string_view kUserIDKey = "user_id";
inline constexpr std::string_view kUserEmailKey = "user_email";
inline constexpr std::string_view kClientIPKey = "client_ip";

// The authenticated caller's identifier; empty when the request did not
// pass the token check.
std::string GetUserID(const http::Request& req);

// The caller's address without port, as the client-address step stored it;
// empty when none was stored.
std::string GetClientIP(const http::Request& req);

// The token of an Authorization value: the text after "Bearer " (that
// case, one blank), not trimmed and possibly empty; nullopt when the value
// does not begin so. The token check and the refresh endpoint both read
// tokens through it, each with its own replies.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// The token check. The first Authorization value must be "Bearer " (that
// case, one blank) followed by a token that validates; the token is the rest
// of the value, not trimmed. Replies, each 401 {"error":"<text>"}: "missing
// authorization header" (absent or empty), "invalid authorization format"
// (no "Bearer "), "invalid or expired token". On success the next handler
// runs with the caller in the context.
http::Middleware TokenMiddleware(std::shared_ptr<const TokenCodec> tokens);

}  // namespace fernlow::auth
