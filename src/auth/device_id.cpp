/*
 * Carries the device ID from the request header to the use cases. The middleware validates it and
 * puts it in the request context, where GetDeviceID and GetActor read it. Both therefore need the
 * middleware to have run earlier in the chain.
 */
#include "auth/device_id.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/token_middleware.h"
#include "http/reply.h"

namespace fernlow::auth {

bool IsValidDeviceID(std::string_view deviceID) {
  if (deviceID.empty() || deviceID.size() > kMaxDeviceIDLength) return false;
  // The ranges are plain ASCII, so "é" in UTF-8 is refused in any locale.
  return std::all_of(deviceID.begin(), deviceID.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string GetDeviceID(const http::Request& req) { return std::string(req.ContextValue(kDeviceIDKey)); }

model::Actor GetActor(const http::Request& req) { return {GetUserID(req), GetDeviceID(req)}; }

http::Middleware DeviceIDMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req) -> http::Response {
      std::vector<std::string_view> named = req.headers.GetAll("X-Device-ID");
      if (named.empty()) return next(req);
      // A header sent with an empty value still counts as present and is refused, unlike a missing
      // one.
      if (named.size() > 1 || !IsValidDeviceID(named.front())) return http::ErrorJson(400, "invalid device id");
      req.context.insert_or_assign(std::string(kDeviceIDKey), std::string(named.front()));
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
