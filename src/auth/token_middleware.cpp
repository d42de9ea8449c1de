/*
 * Checks the bearer token in front of a handler and passes the caller's identity on through the
 * request context. The header is read, its prefix stripped and the token validated in that order;
 * the first failure becomes a 401 and the next handler does not run. The accessors later read the
 * same context.
 */
#include "auth/token_middleware.h"

#include <optional>
#include <utility>

#include "http/reply.h"

namespace fernlow::auth {

namespace {

std::string ContextText(const http::Request& req, std::string_view key) {
  auto it = req.context.find(key);
  return it == req.context.end() ? std::string() : it->second;
}

// Nothing when the header authenticates the request (the caller is then in
// the context), else the text of the 401 reply.
std::optional<std::string_view> Authenticate(const TokenCodec& tokens, http::Request& req) {
  std::string_view authorization = req.headers.Get("Authorization");
  if (authorization.empty()) return "missing authorization header";
  std::optional<std::string_view> token = BearerToken(authorization);
  if (!token) return "invalid authorization format";
  // The validation error is dropped, so an expired token and a wrong signature get the same reply.
  auto claims = tokens.ValidateToken(*token);
  if (!claims) return "invalid or expired token";
  // Replaces an entry already under this key, which a plain insert would keep.
  req.context.insert_or_assign(std::string(kUserIDKey), std::move(claims->Subject));
  req.context.insert_or_assign(std::string(kUserEmailKey), std::move(claims->Email));
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  return authorization.substr(kBearer.size());
}

std::string GetUserID(const http::Request& req) { return ContextText(req, kUserIDKey); }

std::string GetClientIP(const http::Request& req) { return ContextText(req, kClientIPKey); }

http::Middleware TokenMiddleware(std::shared_ptr<const TokenCodec> tokens) {
  return [tokens = std::move(tokens)](http::Handler next) -> http::Handler {
    // The handler holds its own shared_ptr, so the codec lives as long as the handler does.
    return [tokens, next = std::move(next)](http::Request& req) -> http::Response {
      if (auto refusal = Authenticate(*tokens, req)) return http::ErrorJson(401, *refusal);
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
