#include "auth/rate_limit_middleware.h"

#include <string_view>
#include <utility>

#include "auth/token_middleware.h"
#include "http/reply.h"

namespace fernlow::auth {

namespace {

constexpr std::string_view kTooManyRequests = "too many requests";

std::string_view contextText(const http::Request& req, std::string_view key) {
  auto it = req.context.find(key);
  return it == req.context.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

http::Middleware RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& req) -> http::Response {
      std::string_view key = contextText(req, kClientIPKey);
      if (key.empty()) key = req.remoteAddr;
      if (!limiter->Allow(key)) return http::errorJson(429, kTooManyRequests);
      return next(req);
    };
  };
}

http::Middleware UserRateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& req) -> http::Response {
      std::string_view user = contextText(req, kUserIDKey);
      if (!user.empty() && !limiter->Allow(user)) return http::errorJson(429, kTooManyRequests);
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
