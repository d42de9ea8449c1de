/*
 * Builds two middlewares that look up the caller's account before passing the request on. The
 * caller's ID comes from GetUserID, so the token check has to run earlier in the chain. A refusal
 * returns at once and the next handler does not run.
 */
#include "auth/account_checks.h"

#include "auth/token_middleware.h"
#include "http/failure_replies.h"
#include "http/reply.h"
#include "model/enums.h"

namespace fernlow::auth {

namespace {

const http::FailureReplies kUnreadableAccount({}, {ErrorKind::NotFound, 401, "user not found"});
const http::FailureReplies kAdministratorOnly({}, {ErrorKind::Forbidden, 403, "admin access required"});

}  // namespace

http::Middleware DisabledCheckMiddleware(Service& accounts) {
  return [&accounts](http::Handler next) -> http::Handler {
    return [&accounts, next = std::move(next)](http::Request& req) -> http::Response {
      std::string userID = GetUserID(req);
      // No caller means no account to judge here.
      if (userID.empty()) return next(req);
      auto user = accounts.Account(userID);
      if (!user) return kUnreadableAccount.Reply(req, user.error());
      if (user->Disabled) return http::ErrorJson(403, "account disabled");
      return next(req);
    };
  };
}

http::Middleware RequireAdmin(Service& accounts) {
  return [&accounts](http::Handler next) -> http::Handler {
    return [&accounts, next = std::move(next)](http::Request& req) -> http::Response {
      // An empty caller ID gets no pass here: it goes to the look-up like any other, and a failed
      // look-up is a refusal.
      auto user = accounts.Account(GetUserID(req));
      if (!user) return kAdministratorOnly.Reply(req, user.error());
      if (user->Role != model::UserRole::Admin) return http::ErrorJson(403, "admin access required");
      return next(req);
    };
  };
}

}  // namespace fernlow::auth
