/*
 * Builds two middlewares that look the caller up in the user table on each request and either
 * answer with an error or pass the request on.
 */
#include "auth/account_checks.h"

#include "auth/token_middleware.h"
#include "http/reply.h"
#include "model/enums.h"

namespace fernlow::auth {

http::Middleware DisabledCheckMiddleware(store::UserRepo users) {
  return [users](http::Handler next) -> http::Handler {
    return [users, next = std::move(next)](http::Request& req) mutable -> http::Response {
      std::string userID = GetUserID(req);
      if (userID.empty()) return next(req);
      auto user = users.GetByID(userID);
      // Any failed lookup ends here, a database error as well as a missing account.
      if (!user) return http::ErrorJson(401, "user not found");
      if (user->Disabled) return http::ErrorJson(403, "account disabled");
      return next(req);
    };
  };
}

http::Middleware RequireAdmin(store::UserRepo users) {
  return [users](http::Handler next) -> http::Handler {
    return [users, next = std::move(next)](http::Request& req) mutable -> http::Response {
      auto user = users.GetByID(GetUserID(req));
      // A request without a caller is looked up with an empty ID, and a failed lookup is refused
      // just like a missing role. The disabled flag is not tested here.
      if (!user || user->Role != model::UserRoleAdmin) return http::ErrorJson(403, "admin access required");
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
