// The sign-in endpoints: ask for a login code, exchange it for a token,
// renew a token, and read one's own account. A first successful sign-in
// creates the account with its personal space and system-group membership.
// Thread-safe: the only mutable state is the per-address limiter, which
// locks itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/mailer.h"
#include "auth/rate_limiter.h"
#include "auth/service.h"
#include "http/message.h"
#include "store/audit_repo.h"
#include "store/folder_repo.h"
#include "store/group_repo.h"
#include "store/user_repo.h"

namespace fernlow::auth {

class Handler {
 public:
  // `mailer` may be null: codes are then written to the log. The address is
  // trimmed and lower-cased here.
  Handler(Service& service, std::shared_ptr<mail::EmailSender> mailer, store::UserRepo users, std::string_view adminEmail);

  void SetAuditRepo(store::AuditRepo repo) { audit_.emplace(repo); }
  void SetFolderRepo(store::FolderRepo repo) { folders_.emplace(repo); }
  void SetGroupRepo(store::GroupRepo repo) { groups_.emplace(repo); }

  http::Response SendCode(http::Request& req);
  http::Response Verify(http::Request& req);
  http::Response Refresh(http::Request& req);
  http::Response Me(http::Request& req);

 private:
  // First sign-in: administrator promotion, personal space, system group.
  void setUpNewAccount(model::User& user, const std::string& email);

  Service& service_;
  std::shared_ptr<mail::EmailSender> mailer_;
  store::UserRepo users_;
  std::optional<store::AuditRepo> audit_;
  std::optional<store::FolderRepo> folders_;
  std::optional<store::GroupRepo> groups_;
  std::string adminEmail_;
  std::unique_ptr<RateLimiter> emailLimiter_;
};

}  // namespace fernlow::auth
