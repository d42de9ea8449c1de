/*
 * Joins the random code generator, the code table and the token codec. GenerateCode returns a code
 * only after the table has accepted it, so the caller never gets one to send whose storing failed.
 */
#include "auth/service.h"

#include "auth/login_code.h"
#include "auth/token_middleware.h"
#include "base/time.h"

namespace fernlow::auth {

Service::Service(std::string jwtSecret, store::CodeRepo codes)
    : tokens_(std::make_shared<const TokenCodec>(std::move(jwtSecret))), codes_(codes) {}

Result<std::string> Service::GenerateCode(std::string_view email) {
  auto code = GenerateRandomCode();
  if (!code) return Fail(code.error());
  Timestamp expires = Timestamp::Now().PlusSeconds(kLoginCodeLifetime.count());
  if (auto st = codes_.Store(email, *code, expires); !st) return Fail(WrapError("store code", st.error()));
  return code;
}

bool Service::VerifyCode(std::string_view email, std::string_view code) { return codes_.Verify(email, code); }

http::Middleware Service::Middleware() const { return TokenMiddleware(tokens_); }

}  // namespace fernlow::auth
