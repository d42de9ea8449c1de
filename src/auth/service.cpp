/*
 * Issues login codes and exchanges them for tokens, on top of the code, user and audit storage.
 * SendCode leaves a stored code behind; SignIn has that code checked first, then finds or creates
 * the account, issues the token and records the login inside one write transaction. Sign-in errors
 * are tagged with the step they came from, so that the caller's reply table can tell them apart.
 */
#include "auth/service.h"

#include <utility>

#include "auth/login_code.h"
#include "auth/token_middleware.h"
#include "base/log.h"
#include "base/time.h"
#include "model/audit.h"
#include "model/enums.h"
#include "store/audit_writer.h"

namespace fernlow::auth {

Service::Service(std::string jwtSecret, store::Database& db, AccountSetup& accounts,
                 std::shared_ptr<mail::EmailSender> mailer)
    : tokens_(std::make_shared<const TokenCodec>(std::move(jwtSecret))),
      db_(db),
      codes_(db),
      users_(db),
      accounts_(accounts),
      mailer_(std::move(mailer)) {}

Result<bool> Service::SendCode(const std::string& email) {
  auto code = GenerateRandomCode();
  if (!code) return Fail(code.error());
  Timestamp expires = Timestamp::Now().PlusSeconds(kLoginCodeLifetime.count());
  // Stored before mailing, so a code that reaches the user can already be redeemed, and a failed
  // store sends nothing.
  if (auto st = codes_.Store(email, *code, expires); !st) return Fail(WrapError("store code", st.error()));
  bool sent = false;
  if (mailer_) {
    auto st = mailer_->SendVerificationCode(email, *code);
    if (st) sent = true;
    else Logf("error sending email to {}: {}", email, st.error().message);
  }
  if (!sent) Logf("[DEV] verification code for {}: {}", email, *code);
  return sent;
}

Result<SignedIn> Service::SignIn(std::string_view email, std::string_view code, std::string_view clientIP) {
  // Outside the transaction: a wrong guess must stay counted whatever
  // happens to the sign-in.
  auto accepted = codes_.Verify(email, code);
  if (!accepted) return Fail(AtStage(SignInStage::Code, WrapError("verify code", accepted.error())));
  if (!*accepted) return Fail(ForbiddenError("login code wrong or expired"));
  return db_.Write([&](store::Querier& q) -> Result<SignedIn> {
    // Built on the transaction's querier instead of using users_, which is bound to the database
    // itself, so the lookup and the creation belong to this transaction.
    store::UserRepo users(q);
    auto user = users.GetByEmail(email);
    if (!user && user.error().IsNotFound()) {
      const std::string address(email);
      user = users.Create(address, address.substr(0, address.find('@')));
      if (user) accounts_.SetUpNewAccount(q, *user, address);
    }
    // Catches a failed creation as well as a lookup that failed for a reason other than NotFound.
    if (!user) return Fail(AtStage(SignInStage::Account, user.error()));
    // Issuing the token is computation only; a login is recorded only for
    // the token it gave. A token the server cannot issue is its own fault,
    // whatever kind the codec gave it.
    auto token = tokens_->GenerateToken(user->ID, user->Email);
    if (!token) return Fail(AtStage(SignInStage::Token, InternalError(token.error().message)));
    store::RecordAudit(q, model::AuditLog{
                              .UserID = user->ID,
                              .Action = model::AuditAction::Login,
                              .Resource = "session",
                              .Detail = "login via email: " + std::string(email),
                              .IP = std::string(clientIP),
                          });
    // The user is moved out last, after the audit entry has read its ID.
    return SignedIn{std::move(*token), std::move(*user)};
  });
}

Result<model::User> Service::Account(std::string_view userID) { return users_.GetByID(userID); }

// Requests are checked with the same codec that issues the tokens here, so both sides share one
// secret.
http::Middleware Service::Middleware() const { return TokenMiddleware(tokens_); }

}  // namespace fernlow::auth
