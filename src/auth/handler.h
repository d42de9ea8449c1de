// The sign-in endpoints: ask for a login code, exchange it for a token,
// renew a token, and read one's own account. The use cases (a first
// successful sign-in creates the account with its personal space and
// system-group membership) live in the auth Service; these methods read the
// request, ask the service, and answer its failures through each
// endpoint's table (http::FailureReplies), which logs the server's own
// causes with the endpoint's line.
//
// Thread-safe: the only mutable state is the per-address limiter, which
// locks itself.
#pragma once

#include <memory>

#include "auth/rate_limiter.h"
#include "auth/service.h"
#include "http/message.h"

namespace fernlow::auth {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service);

  http::Response SendCode(http::Request& req);
  http::Response Verify(http::Request& req);
  http::Response Refresh(http::Request& req);
  http::Response Me(http::Request& req);

 private:
  Service& service_;
  std::unique_ptr<RateLimiter> emailLimiter_;
};

}  // namespace fernlow::auth
