/*
 * Turns HTTP requests into calls on the auth service and the results into JSON replies. Each
 * method checks its input first and returns early with a 4xx, so the service is asked only about
 * requests that passed; a service error goes to that endpoint's constant table, which picks the
 * status and text. SendCode and Verify normalise the address in the same way, because the text a
 * code is stored under must match the one it is later looked up by.
 */
#include "auth/handler.h"

#include <boost/json/object.hpp>

#include <optional>

#include "auth/email_address.h"
#include "auth/rate_limit_middleware.h"
#include "auth/token_middleware.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"

namespace fernlow::auth {

namespace {

constexpr std::string_view kInternalServerError = "internal server error";

// Each endpoint's table from a failure to its reply, with the log line the
// endpoint writes for a cause of the server's own.
const http::FailureReplies kSendCodeFailures({}, {ErrorKind::Internal, 500, kInternalServerError, 0,
                                                  "error generating code"});
// A wrong code arrives as Forbidden without a stage, while a check that failed arrives marked
// Code. The client sees the same 401 for both; only the second has a log line.
const http::FailureReplies kVerifyFailures(
    {
        {ErrorKind::Forbidden, 401, "验证码错误或已过期"},
        // A code that could not be checked is refused like a wrong one.
        http::AnyKindAt(SignInStage::Code, 401, "验证码错误或已过期", "verify code error"),
        http::StageRule(SignInStage::Token, ErrorKind::Internal, 500, kInternalServerError, "error generating token"),
    },
    {ErrorKind::Internal, 500, kInternalServerError, 0, "error getting/creating user"});
const http::FailureReplies kRefreshFailures({}, {ErrorKind::Invalid, 401, "token refresh failed"});
const http::FailureReplies kMeFailures({}, {ErrorKind::NotFound, 404, "user not found"});

}  // namespace

Handler::Handler(Service& service)
    : service_(service), emailLimiter_(std::make_unique<RateLimiter>(1, std::chrono::seconds(60), 5)) {}

http::Response Handler::SendCode(http::Request& req) {
  std::string rawEmail;
  JsonFields fields;
  fields.Text("email", rawEmail);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  std::string email = NormalizeEmail(rawEmail);
  if (email.empty()) return http::ErrorJson(400, "email is required");
  if (!IsSafeEmailText(email) || !LooksLikeEmail(email)) return http::ErrorJson(400, "invalid email format");
  // The bucket key is the normalised address, so variants in case or outer spaces share one
  // bucket, and malformed texts were refused above without creating one. With five tokens spent at
  // 0 s, a sixth call at 20 s is refused with Retry-After 40. A token stays spent even if the send
  // below fails.
  if (auto verdict = emailLimiter_->Take(email); !verdict.Allowed) {
    return TooManyRequests("too many requests, please try again later", verdict);
  }

  auto sent = service_.SendCode(email);
  if (!sent) return kSendCodeFailures.Reply(req, sent.error());
  return http::JsonReply(
      boost::json::object{{"message", *sent ? "验证码已发送" : "验证码已发送（请检查邮箱或服务器日志）"}});
}

http::Response Handler::Verify(http::Request& req) {
  std::string rawEmail, code;
  JsonFields fields;
  fields.Text("email", rawEmail).Text("code", code);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  std::string email = NormalizeEmail(rawEmail);
  if (email.empty() || code.empty()) return http::ErrorJson(400, "email and code are required");
  // No code is ever sent to such a text, so refusing it loses nothing; and
  // the address goes into the log and the audit detail from here on.
  if (!IsSafeEmailText(email)) return http::ErrorJson(400, "invalid email format");

  auto signedIn = service_.SignIn(email, code, GetClientIP(req));
  if (!signedIn) return kVerifyFailures.Reply(req, signedIn.error());
  return http::JsonReply(boost::json::object{{"token", signedIn->Token}, {"user", model::ToJson(signedIn->User)}});
}

http::Response Handler::Refresh(http::Request& req) {
  // The token is read from the header here, not from the request context, so this endpoint does
  // not need the token middleware to have run.
  std::optional<std::string_view> token = BearerToken(req.headers.Get("Authorization"));
  if (!token) return http::ErrorJson(401, "missing or invalid Authorization header");
  auto refreshed = service_.Tokens().RefreshToken(*token);
  if (!refreshed) return kRefreshFailures.Reply(req, refreshed.error());
  return http::JsonReply(boost::json::object{
      {"email", refreshed->Presented.Email}, {"token", refreshed->Token}, {"user_id", refreshed->Presented.Subject}});
}

http::Response Handler::Me(http::Request& req) {
  std::string userID = GetUserID(req);
  // An empty identifier means no user was attached to the request, and ends in 401 before any
  // account is read.
  if (userID.empty()) return http::ErrorJson(401, "unauthorized");
  auto user = service_.Account(userID);
  if (!user) return kMeFailures.Reply(req, user.error());
  return http::JsonReply(model::ToJson(*user));
}

}  // namespace fernlow::auth
