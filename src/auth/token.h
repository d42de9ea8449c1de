// Login tokens: HS256 JSON Web Tokens in the compact form (three unpadded
// base64url parts joined by "."), issued, validated and refreshed by
// TokenCodec. The codec is our own, over OpenSSL's HMAC, because the payload
// keys of an issued token have a fixed order (sub, exp, iat, email) and JWT
// libraries reorder them.
//
// Validation accepts the whole HMAC family (HS256, HS384, HS512) under the
// one secret and refuses every other algorithm, "none" included; signatures
// are compared in constant time. Tokens are stateless: nothing records an
// issued token, so none can be revoked before it expires.
//
// A TokenCodec holds only its secret and clock and is never changed after
// construction, so one instance may be used by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fernlow::auth {

// How long an issued token is valid.
inline constexpr std::chrono::seconds kTokenLifetime{604800};
// How long after its expiry a token can still be exchanged for a new one.
inline constexpr std::chrono::seconds kRefreshGrace{86400};

// A token's payload. Numeric dates are whole seconds since the Unix epoch;
// absent means the claim is not in the token. Issued tokens carry Subject,
// ExpiresAt, IssuedAt and Email only; the others are read so that tokens
// carrying them are judged by the same rules (nbf is enforced).
struct Claims {
  std::string Issuer;                 // iss
  std::string Subject;                // sub: the user's identifier
  std::vector<std::string> Audience;  // aud
  std::optional<int64_t> ExpiresAt;   // exp
  std::optional<int64_t> NotBefore;   // nbf
  std::optional<int64_t> IssuedAt;    // iat
  std::string ID;                     // jti
  std::string Email;                  // email

  const std::optional<int64_t>& GetExpirationTime() const { return ExpiresAt; }
  const std::optional<int64_t>& GetIssuedAt() const { return IssuedAt; }
  const std::optional<int64_t>& GetNotBefore() const { return NotBefore; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetSubject() const { return Subject; }
  const std::vector<std::string>& GetAudience() const { return Audience; }

  bool operator==(const Claims&) const = default;
};

// The JSON text of the payload: keys iss, sub, aud, exp, nbf, iat, jti,
// email in this order, each left out when empty or absent except email.
std::string ClaimsJson(const Claims& claims);

// Unpadded base64url (RFC 4648 section 5), the encoding of every token part.
std::string Base64UrlEncode(std::string_view bytes);
// Accepts exactly the unpadded canonical form: no "=", no white space, no
// character outside the URL-safe alphabet, no length that leaves a lone
// character, and no set bits in the last character beyond the last byte.
Result<std::string> Base64UrlDecode(std::string_view text);

// The base64url HMAC signature of signingInput under key, for the JWS
// algorithm names "HS256", "HS384" and "HS512". Any other name fails.
Result<std::string> SignHmac(std::string_view alg, std::string_view key, std::string_view signingInput);

// A token issued by RefreshToken, with the claims of the token presented.
struct RefreshedToken {
  std::string Token;
  Claims Presented;
};

class TokenCodec {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `secret` is the HMAC key (the bytes of the configured text). `clock`
  // gives the current time; the system clock when left empty.
  explicit TokenCodec(std::string secret, Clock clock = {});

  // A token for the user: sub = userID, exp = now + 7 days, iat = now,
  // email = email, under the header {"alg":"HS256","typ":"JWT"}.
  Result<std::string> GenerateToken(std::string_view userID, std::string_view email) const;

  // The claims of a well-formed token signed under the secret with an HMAC
  // algorithm, when now is before its exp and not before its nbf (both only
  // when present; no leeway). Every failure is an Invalid error; a foreign
  // algorithm is "unexpected signing method: <alg>".
  Result<Claims> ValidateToken(std::string_view token) const;

  // A fresh token for the subject and e-mail address of a token that is
  // valid, or that expired less than one day ago (the time checks then run
  // with a leeway of one day). Signature and algorithm rules are those of
  // ValidateToken. Beyond the leeway: "token expired and beyond refresh
  // window: <cause>".
  Result<RefreshedToken> RefreshToken(std::string_view token) const;

 private:
  Result<Claims> Parse(std::string_view token, std::chrono::seconds leeway) const;
  int64_t NowSeconds() const;

  std::string secret_;
  Clock clock_;
};

}  // namespace fernlow::auth
