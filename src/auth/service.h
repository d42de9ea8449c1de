// The authentication service: one-time login codes kept (as digests) in the
// code table and mailed to their address, the sign-in that exchanges a code
// for a token (creating the account at its first sign-in), and the accounts
// behind the tokens that authenticate every later request.
//
// A sign-in is one write transaction: the account read or created, a new
// account's set-up (AccountSetup), and the "login" audit entry commit
// together. The code is checked before it, on its own, so that an attempt
// is counted even when the sign-in fails later.
//
// Errors are values with a kind; a sign-in marks the step that failed with
// a SignInStage, since each has a log line of its own. Apart from the mail
// delivery's outcome, nothing here logs a failure: the reply does.
//
// Holds no mutable state of its own; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/account_setup.h"
#include "auth/token.h"
#include "http/message.h"
#include "mail/mailer.h"
#include "model/user.h"
#include "store/code_repo.h"
#include "store/database.h"
#include "store/user_repo.h"

namespace fernlow::auth {

// The step of a sign-in that failed: reading or creating the account, or
// issuing its token. Begin and commit failures carry no stage.
enum class SignInStage { Account = 1, Token, Code };

// What a sign-in hands the client.
struct SignedIn {
  std::string Token;
  model::User User;
};

class Service {
 public:
  // `db` and `accounts` must outlive the service. `mailer` may be null:
  // codes are then written to the log.
  Service(std::string jwtSecret, store::Database& db, AccountSetup& accounts,
          std::shared_ptr<mail::EmailSender> mailer);

  // Stores a fresh six-digit code for the (normalised) address for five
  // minutes, replacing any earlier one, and mails it. Answers whether the mail
  // went out; when it did not (no mailer, or delivery failed, logged as "error
  // sending email to <address>: <cause>"), the code is logged as "[DEV]
  // verification code for <address>: <code>". Errors: the random source's,
  // "store code: <cause>".
  Result<bool> SendCode(const std::string& email);

  // Exchanges the address's pending code for a token. A first sign-in
  // creates the account (named after the address's local part) and sets it
  // up. The audit entry "login" names the client address `clientIP`.
  // Errors: Forbidden when the code is not the pending, unexpired one (see
  // CodeRepo::Verify); the account's read or creation failure at
  // SignInStage::Account; the token's at SignInStage::Token; "begin: ..." or
  // "commit: ..." (nothing is kept then, the new account included).
  Result<SignedIn> SignIn(std::string_view email, std::string_view code, std::string_view clientIP);

  // The account with this identifier. Errors: NotFound when there is none;
  // the read's own failure.
  Result<model::User> Account(std::string_view userID);

  const TokenCodec& Tokens() const { return *tokens_; }
  // The token check in front of the protected routes.
  http::Middleware Middleware() const;

 private:
  std::shared_ptr<const TokenCodec> tokens_;
  store::Database& db_;
  store::CodeRepo codes_;
  store::UserRepo users_;
  AccountSetup& accounts_;
  std::shared_ptr<mail::EmailSender> mailer_;
};

}  // namespace fernlow::auth
