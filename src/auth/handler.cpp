/*
 * Answers the sign-in requests as JSON, giving clients a short refusal and keeping internal causes
 * in the log. SendCode stores a code and then tries to deliver it; Verify uses that code up, finds
 * or creates the account, and issues a token. Both normalise the address in the same way, which
 * lets the second find what the first stored. Refresh reads a token from the request header,
 * whereas Me relies on a user identifier already attached to the request.
 */
#include "auth/handler.h"

#include <boost/json/object.hpp>

#include <optional>

#include "auth/email_address.h"
#include "auth/token_middleware.h"
#include "base/log.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"

namespace fernlow::auth {

namespace {

http::Response InternalError() { return http::ErrorJson(500, "internal server error"); }

}  // namespace

// The limiter is owned here and keyed by address: five code requests at once, then one per full 60
// seconds.
Handler::Handler(Service& service, std::shared_ptr<mail::EmailSender> mailer, store::UserRepo users,
                 store::AuditRepo audit, store::FolderRepo folders, AccountSetup& accounts)
    : service_(service),
      mailer_(std::move(mailer)),
      users_(users),
      audit_(audit),
      folders_(folders),
      accounts_(accounts),
      emailLimiter_(std::make_unique<RateLimiter>(1, std::chrono::seconds(60), 5)) {}

http::Response Handler::SendCode(http::Request& req) {
  std::string rawEmail;
  JsonFields fields;
  fields.Text("email", rawEmail);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  std::string email = NormalizeEmail(rawEmail);
  if (email.empty()) return http::ErrorJson(400, "email is required");
  if (!IsSafeEmailText(email) || !LooksLikeEmail(email)) return http::ErrorJson(400, "invalid email format");
  // The format checks come first, so refused text never creates a bucket; the limiter comes before
  // the code is made, so a refused request neither stores nor sends one.
  if (!emailLimiter_->Allow(email)) return http::ErrorJson(429, "too many requests, please try again later");

  auto code = service_.GenerateCode(email);
  if (!code) {
    Logf("error generating code: {}", code.error().message);
    return InternalError();
  }
  bool sent = false;
  if (mailer_) {
    auto st = mailer_->SendVerificationCode(email, *code);
    if (st) sent = true;
    else Logf("error sending email to {}: {}", email, st.error().message);
  }
  if (!sent) Logf("[DEV] verification code for {}: {}", email, *code);
  return http::JsonReply(boost::json::object{
      {"message", sent ? "验证码已发送" : "验证码已发送（请检查邮箱或服务器日志）"}});
}

// Promotion must come first: it updates `user`, and JoinSystemGroup lets only an administrator
// create a missing group. A failed personal space is logged and the group step still runs.
void Handler::SetUpNewAccount(model::User& user, const std::string& email) {
  accounts_.PromoteNewAccount(user, email);
  auto space = folders_.CreateSpace(user.Name, "/" + user.Name, user.ID, model::SpaceTypePersonal, true);
  if (!space) Logf("failed to create personal folder for {}: {}", email, space.error().message);
  accounts_.JoinSystemGroup(user, email);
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
  // Success uses the code up, so if a later step fails the client has to request a new one.
  if (!service_.VerifyCode(email, code)) return http::ErrorJson(401, "验证码错误或已过期");

  auto user = users_.GetByEmail(email);
  // Only a definite not-found leads to creation. Any other look-up error falls through to the 500
  // below, so a storage fault is not mistaken for a new user.
  if (!user && user.error().IsNotFound()) {
    // The name is the text before the at sign. A failed creation leaves its error in `user`, where
    // the next check reports it.
    user = users_.Create(email, email.substr(0, email.find('@')));
    if (user) SetUpNewAccount(*user, email);
  }
  if (!user) {
    Logf("error getting/creating user: {}", user.error().message);
    return InternalError();
  }

  auto token = service_.Tokens().GenerateToken(user->ID, user->Email);
  if (!token) {
    Logf("error generating token: {}", token.error().message);
    return InternalError();
  }
  // Written only once a token exists, so a failed sign-in leaves no login entry. The result is
  // ignored and cannot change the reply.
  model::AuditLog entry;
  entry.UserID = user->ID;
  entry.Action = model::AuditLogin;
  entry.Resource = "session";
  entry.Detail = "login via email: " + email;
  entry.IP = GetClientIP(req);
  (void)audit_.Create(entry);
  return http::JsonReply(boost::json::object{{"token", *token}, {"user", model::ToJson(*user)}});
}

http::Response Handler::Refresh(http::Request& req) {
  std::optional<std::string_view> token = BearerToken(req.headers.Get("Authorization"));
  if (!token) return http::ErrorJson(401, "missing or invalid Authorization header");
  auto refreshed = service_.Tokens().RefreshToken(*token);
  // One answer for whatever made the refresh fail, so the client is not told which check refused
  // the token.
  if (!refreshed) return http::ErrorJson(401, "token refresh failed");
  return http::JsonReply(boost::json::object{{"email", refreshed->Presented.Email},
                                             {"token", refreshed->Token},
                                             {"user_id", refreshed->Presented.Subject}});
}

http::Response Handler::Me(http::Request& req) {
  std::string userID = GetUserID(req);
  if (userID.empty()) return http::ErrorJson(401, "unauthorized");
  auto user = users_.GetByID(userID);
  if (!user) return http::ErrorJson(404, "user not found");
  return http::JsonReply(model::ToJson(*user));
}

}  // namespace fernlow::auth
