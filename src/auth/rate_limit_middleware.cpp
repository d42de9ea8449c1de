/*
 * Puts token-bucket limits in front of HTTP handlers and builds the 429 reply a refusal ends in.
 * Each factory returns a middleware that wraps the next handler; per request it derives a key,
 * takes a token, and calls the next handler only when allowed. The limiter is held by shared_ptr,
 * so routes wrapped with the same one draw on the same buckets, and it lives as long as a handler
 * that uses it.
 */
#include "auth/rate_limit_middleware.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "auth/token_middleware.h"
#include "http/address.h"
#include "http/reply.h"

namespace fernlow::auth {

namespace {

constexpr std::string_view kTooManyRequests = "too many requests";

std::string_view ContextText(const http::Request& req, std::string_view key) {
  auto it = req.context.find(key);
  return it == req.context.end() ? std::string_view() : std::string_view(it->second);
}

// ::ffff:0:0/96, the IPv6 form of an IPv4 address.
bool IsMappedV4(const http::IpAddress& ip) {
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

}  // namespace

http::Response TooManyRequests(std::string_view message, const RateLimiter::Verdict& refusal) {
  http::Response r = http::ErrorJson(429, message);
  r.headers.Set("Retry-After", std::to_string(RetryAfterSeconds(refusal.RetryAfter)));
  return r;
}

std::string ClientAddressKey(std::string_view address) {
  auto ip = http::ParseIp(http::HostOf(address));
  if (!ip) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (ip->v4 || IsMappedV4(*ip)) {
    inet_ntop(AF_INET, ip->bytes.data() + 12, text, sizeof text);
    return text;
  }
  // Clearing the low eight bytes leaves the network: 2001:db8:0:1:a::5 becomes 2001:db8:0:1::/64.
  auto network = ip->bytes;
  std::fill(network.begin() + 8, network.end(), uint8_t{0});
  inet_ntop(AF_INET6, network.data(), text, sizeof text);
  return std::string(text) + "/64";
}

http::Middleware RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& req) -> http::Response {
      std::string_view address = ContextText(req, kClientIPKey);
      if (address.empty()) address = req.remoteAddr;
      if (auto verdict = limiter->Take(ClientAddressKey(address)); !verdict.Allowed) {
        return TooManyRequests(kTooManyRequests, verdict);
      }
      return next(req);
    };
  };
}

http::Middleware UserRateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& req) -> http::Response {
      std::string_view user = ContextText(req, kUserIDKey);
      // The limit takes effect only if the user identifier is already in the context, so this has
      // to run after the step that stores it.
      if (user.empty()) return next(req);
      if (auto verdict = limiter->Take(user); !verdict.Allowed) return TooManyRequests(kTooManyRequests, verdict);
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
