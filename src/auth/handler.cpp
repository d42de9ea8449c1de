#include "auth/handler.h"

#include <boost/json/object.hpp>

#include "auth/email_address.h"
#include "auth/token_middleware.h"
#include "base/log.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/enums.h"

namespace fernlow::auth {

namespace {

http::Response internalError() { return http::errorJson(500, "internal server error"); }

}  // namespace

Handler::Handler(Service& service, std::shared_ptr<mail::EmailSender> mailer, store::UserRepo users, std::string_view adminEmail)
    : service_(service),
      mailer_(std::move(mailer)),
      users_(users),
      adminEmail_(normalizeEmail(adminEmail)),
      emailLimiter_(std::make_unique<RateLimiter>(1, std::chrono::seconds(60), 5)) {}

http::Response Handler::SendCode(http::Request& req) {
  std::string rawEmail;
  JsonFields fields;
  fields.text("email", rawEmail);
  if (auto bad = http::decodeJsonBody(req, fields)) return std::move(*bad);
  std::string email = normalizeEmail(rawEmail);
  if (email.empty()) return http::errorJson(400, "email is required");
  if (!isSafeEmailText(email) || !looksLikeEmail(email)) return http::errorJson(400, "invalid email format");
  if (!emailLimiter_->Allow(email)) return http::errorJson(429, "too many requests, please try again later");

  auto code = service_.GenerateCode(email);
  if (!code) {
    logf("error generating code: {}", code.error().message);
    return internalError();
  }
  bool sent = false;
  if (mailer_) {
    auto st = mailer_->SendVerificationCode(email, *code);
    if (st) sent = true;
    else logf("error sending email to {}: {}", email, st.error().message);
  }
  if (!sent) logf("[DEV] verification code for {}: {}", email, *code);
  return http::jsonReply(boost::json::object{
      {"message", sent ? "验证码已发送" : "验证码已发送（请检查邮箱或服务器日志）"}});
}

void Handler::setUpNewAccount(model::User& user, const std::string& email) {
  if (!adminEmail_.empty() && adminEmail_ == email) {
    if (auto st = users_.UpdateRole(user.ID, model::UserRoleAdmin); !st) {
      logf("failed to auto-promote admin {}: {}", email, st.error().message);
    } else {
      user.Role = model::UserRoleAdmin;
      logf("Auto-promoted {} to admin on first login", email);
    }
  }
  if (folders_) {
    auto space = folders_->CreateSpace(user.Name, "/" + user.Name, user.ID, model::SpaceTypePersonal, true);
    if (!space) logf("failed to create personal folder for {}: {}", email, space.error().message);
  }
  if (!groups_) return;
  std::optional<model::Group> group;
  if (auto g = groups_->GetSystemGroup()) {
    group = std::move(*g);
  } else if (user.Role == model::UserRoleAdmin) {
    if (auto created = groups_->EnsureSystemGroup(user.ID)) group = std::move(*created);
    else logf("failed to create system group: {}", created.error().message);
  }
  if (!group) return;
  if (auto st = groups_->AddMember(group->ID, user.ID, model::GroupRoleMember); !st)
    logf("failed to add {} to system group: {}", email, st.error().message);
}

http::Response Handler::Verify(http::Request& req) {
  std::string rawEmail, code;
  JsonFields fields;
  fields.text("email", rawEmail).text("code", code);
  if (auto bad = http::decodeJsonBody(req, fields)) return std::move(*bad);
  std::string email = normalizeEmail(rawEmail);
  if (email.empty() || code.empty()) return http::errorJson(400, "email and code are required");
  // No code is ever sent to such a text, so refusing it loses nothing; and
  // the address goes into the log and the audit detail from here on.
  if (!isSafeEmailText(email)) return http::errorJson(400, "invalid email format");
  if (!service_.VerifyCode(email, code)) return http::errorJson(401, "验证码错误或已过期");

  auto user = users_.GetByEmail(email);
  if (!user && user.error().isNotFound()) {
    user = users_.Create(email, email.substr(0, email.find('@')));
    if (user) setUpNewAccount(*user, email);
  }
  if (!user) {
    logf("error getting/creating user: {}", user.error().message);
    return internalError();
  }

  auto token = service_.tokens().GenerateToken(user->ID, user->Email);
  if (!token) {
    logf("error generating token: {}", token.error().message);
    return internalError();
  }
  if (audit_) {
    model::AuditLog entry;
    entry.UserID = user->ID;
    entry.Action = model::AuditLogin;
    entry.Resource = "session";
    entry.Detail = "login via email: " + email;
    entry.IP = GetClientIP(req);
    (void)audit_->Create(entry);
  }
  return http::jsonReply(boost::json::object{{"token", *token}, {"user", model::toJson(*user)}});
}

http::Response Handler::Refresh(http::Request& req) {
  std::string_view header = req.headers.get("Authorization");
  if (header.size() < 7 || !header.starts_with("Bearer ")) {
    return http::errorJson(401, "missing or invalid Authorization header");
  }
  auto refreshed = service_.tokens().RefreshToken(header.substr(7));
  if (!refreshed) return http::errorJson(401, "token refresh failed");
  return http::jsonReply(boost::json::object{{"email", refreshed->Presented.Email},
                                             {"token", refreshed->Token},
                                             {"user_id", refreshed->Presented.Subject}});
}

http::Response Handler::Me(http::Request& req) {
  std::string userID = GetUserID(req);
  if (userID.empty()) return http::errorJson(401, "unauthorized");
  auto user = users_.GetByID(userID);
  if (!user) return http::errorJson(404, "user not found");
  return http::jsonReply(model::toJson(*user));
}

}  // namespace fernlow::auth
