// The authentication service: one-time login codes kept (as digests) in the
// code table, and the tokens that authenticate every later request. Holds no
// mutable state of its own; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "http/message.h"
#include "store/code_repo.h"

namespace fernlow::auth {

class Service {
 public:
  Service(std::string jwtSecret, store::CodeRepo codes);

  // A fresh six-digit code for the (normalised) address, stored for five
  // minutes and replacing any earlier one. Failure: "store code: <cause>".
  Result<std::string> GenerateCode(std::string_view email);
  // True exactly once for the pending, unexpired code of the address.
  bool VerifyCode(std::string_view email, std::string_view code);

  const TokenCodec& Tokens() const { return *tokens_; }
  // The token check in front of the protected routes.
  http::Middleware Middleware() const;

 private:
  std::shared_ptr<const TokenCodec> tokens_;
  store::CodeRepo codes_;
};

}  // namespace fernlow::auth
