// The sign-in endpoints: ask for a login code, exchange it for a token,
// renew a token, and read one's own account. A first successful sign-in
// creates the account with its personal space and system-group membership.
// Thread-safe: the only mutable state is the per-address limiter, which
// locks itself.
#pragma once

#include <memory>
#include <string>

#include "auth/account_setup.h"
#include "auth/rate_limiter.h"
#include "auth/service.h"
#include "http/message.h"
#include "mail/mailer.h"
#include "store/audit_repo.h"
#include "store/folder_repo.h"
#include "store/user_repo.h"

namespace fernlow::auth {

class Handler {
 public:
  // `mailer` may be null: codes are then written to the log. `accounts`
  // must outlive the handler.
  Handler(Service& service, std::shared_ptr<mail::EmailSender> mailer, store::UserRepo users, store::AuditRepo audit,
          store::FolderRepo folders, AccountSetup& accounts);

  http::Response SendCode(http::Request& req);
  http::Response Verify(http::Request& req);
  http::Response Refresh(http::Request& req);
  http::Response Me(http::Request& req);

 private:
  // First sign-in: administrator promotion, personal space, system group.
  void SetUpNewAccount(model::User& user, const std::string& email);

  Service& service_;
  std::shared_ptr<mail::EmailSender> mailer_;
  store::UserRepo users_;
  store::AuditRepo audit_;
  store::FolderRepo folders_;
  AccountSetup& accounts_;
  std::unique_ptr<RateLimiter> emailLimiter_;
};

}  // namespace fernlow::auth
