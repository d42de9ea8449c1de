// AccountSetup: keeps the accounts in line with the configured administrator
// address and with the system group, the group of every active account. It
// is the one place that promotes the administrator and creates or fills the
// system group: at start-up for the accounts that exist, and at the first
// sign-in of a new account, which also gets its personal space here.
//
// The two moments compare the address differently, on purpose: start-up
// looks the address up exactly as configured (so an address configured with
// capitals matches no stored, lower-cased one), a first sign-in compares the
// normalised forms.
//
// Every step is best-effort: a failure is logged and never stops start-up
// or a sign-in. Thread-safe: it holds repositories and a text, nothing that
// changes.
#pragma once

#include <string>

#include "model/user.h"
#include "store/group_repo.h"
#include "store/sqlite.h"
#include "store/user_repo.h"

namespace fernlow::auth {

class AccountSetup {
 public:
  // `adminEmail`: the configured administrator address, as configured;
  // empty when there is none.
  AccountSetup(store::UserRepo users, store::GroupRepo groups, std::string adminEmail);

  // Start-up: gives the administrator's account the administrator role. Nothing
  // without a configured address. Logs "Admin user <email> not found yet, will
  // be promoted on first login" (no account, or the look-up failed), "Failed to
  // promote <email> to admin: <cause>", "Promoted <email> to admin"; nothing
  // when the role is already "admin".
  void EnsureAdmin();

  // Start-up: with the administrator's account as owner, makes sure the system
  // group exists, then makes its members exactly the active accounts. Logs
  // "System group: no admin user found, will create on first registration" (and
  // stops) without such an account, then "Failed to ensure system group:
  // <cause>", "System group ready: <name> (<id>)", "Failed to list active
  // users: <cause>", "Failed to sync system group members: <cause>" or "System
  // group synced: <n> active users".
  void EnsureSystemGroup();

  // First sign-in, for the account `user` just created for the normalised
  // address `email`, on `q`, the sign-in's own transaction. Three steps:
  //   1. when `email` is the normalised administrator address, the account
  //      becomes administrator and `user` says so; logs "failed to auto-promote
  //      admin <email>: <cause>" or "Auto-promoted <email> to admin on first
  //      login";
  //   2. the personal space, named after the account and owned by it; logs
  //      "failed to create personal folder for <email>: <cause>";
  //   3. the account joins the system group as "member". An administrator
  //      creates the group, as its owner, when there is none yet; anyone else
  //      joins at the next start-up. Logs "failed to create system group:
  //      <cause>" and "failed to add <email> to system group: <cause>" (which
  //      also happens to the administrator who has just created the group: he
  //      is its "admin" member already).
  // A failed step's statement leaves the transaction as it was.
  void SetUpNewAccount(store::Querier& q, model::User& user, const std::string& email);

 private:
  // The administrator role for `user` unless it has it; `user` follows.
  // Answers whether the role changed.
  static Result<bool> Promote(store::UserRepo& users, model::User& user);
  void PromoteNewAccount(store::UserRepo& users, model::User& user, const std::string& email);
  static void JoinSystemGroup(store::GroupRepo& groups, const model::User& user, const std::string& email);

  store::UserRepo users_;
  store::GroupRepo groups_;
  const std::string adminEmail_;            // as configured
  const std::string normalizedAdminEmail_;  // trimmed and lower-cased
};

}  // namespace fernlow::auth
