/*
 * Builds and checks HMAC-signed JSON Web Tokens. Issuing turns claims into JSON, encodes them,
 * puts the fixed header in front and signs the text of both parts. Reading splits and decodes the
 * parts, and parses the claims only after the signature over the received text has matched; the
 * time checks come last. Refreshing joins the two: it reads the presented token, a second time
 * with a leeway if the strict read fails, and issues a new one for the same subject and email.
 * Failures come back as Result or Status values.
 */
#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "base/json.h"

namespace fernlow::auth {

namespace {

// A character's position is its 6-bit value. Base64UrlDecode repeats this mapping as range
// arithmetic, so the two must change together.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url of {"alg":"HS256","typ":"JWT"}, the header of every issued token.
const std::string& IssuedHeaderPart() {
  // Built on the first call and then shared; C++ guarantees that concurrent first calls initialise
  // it once.
  static const std::string part = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  return part;
}

Error Malformed(std::string_view what) { return InvalidError("token is malformed: " + std::string(what)); }

// Names match exactly, case included. A null result is how SignHmac and Parse learn that an
// algorithm is refused, "none" among them.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// The raw HMAC of input under key; empty when OpenSSL fails.
std::string HmacBytes(const EVP_MD* md, std::string_view key, std::string_view input) {
  // Sized for the largest digest; len then says how much was written (32, 48 or 64 bytes for the
  // three digests above), and only that much is returned.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  // Only the pointer is replaced for an empty key; the length passed on stays 0, so the dummy byte
  // is not part of the key.
  const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), out.data(), &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// A numeric date: a JSON number of seconds, a fraction truncated to the
// whole second before it; null leaves the claim absent.
Status DecodeNumericDate(const boost::json::value& v, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) {
    // Without this bound the cast below would turn a value such as 2^63 into a negative date.
    if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(InvalidError("numeric date out of range"));
    }
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  if (v.is_double()) {
    // Floor rounds down on both sides of zero: 10.9 gives 10 and -1.5 gives -2, where a plain cast
    // would give -1.
    double d = std::floor(v.get_double());
    // 2^63 as a double; anything at or beyond it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Fail(InvalidError("numeric date out of range"));
    }
    out = static_cast<int64_t>(d);
    return {};
  }
  return Fail(InvalidError("numeric date is not a number"));
}

// "aud" is one text or a list of texts.
Status DecodeAudience(const boost::json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.is_string()) {
    out = {RepairUtf8(v.get_string())};
    return {};
  }
  if (!v.is_array()) return Fail(InvalidError("aud is neither a text nor a list"));
  // Collected aside first, so a bad item in the middle of the list leaves out as it was.
  std::vector<std::string> items;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return Fail(InvalidError("aud holds a value that is not a text"));
    items.push_back(RepairUtf8(item.get_string()));
  }
  out = std::move(items);
  return {};
}

// Binds each claim name to its field of c, then lets one Decode call fill them. The lambdas hold c
// by reference, so f must not outlive this function.
Result<Claims> DecodeClaims(const boost::json::value& payload) {
  Claims c;
  JsonFields f;
  f.Text("iss", c.Issuer)
      .Text("sub", c.Subject)
      .Custom("aud", [&](const boost::json::value& v) { return DecodeAudience(v, c.Audience); })
      .Custom("exp", [&](const boost::json::value& v) { return DecodeNumericDate(v, c.ExpiresAt); })
      .Custom("nbf", [&](const boost::json::value& v) { return DecodeNumericDate(v, c.NotBefore); })
      .Custom("iat", [&](const boost::json::value& v) { return DecodeNumericDate(v, c.IssuedAt); })
      .Text("jti", c.ID)
      .Text("email", c.Email);
  // Tested apart from the field decoding so that valid JSON of another kind, such as a list, gets
  // its own message.
  if (!payload.is_object()) return Fail(Malformed("claims are not a JSON object"));
  if (auto st = f.Decode(payload); !st) return Fail(Malformed("could not JSON decode claim: " + st.error().message));
  return c;
}

// A whole JSON text (nothing may follow the value), as a token part must be.
Result<boost::json::value> ParseWholeJson(std::string_view text) {
  // With an error_code, Boost.JSON reports bad text through ec instead of throwing, which lets the
  // failure travel as a Result.
  std::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail(InvalidError(ec.message()));
  return v;
}

}  // namespace

std::string ClaimsJson(const Claims& c) {
  // A Boost.JSON object keeps insertion order, so the order of the statements below is the order
  // of the keys. Moving one changes the text that gets signed.
  boost::json::object o;
  if (!c.Issuer.empty()) o["iss"] = c.Issuer;
  if (!c.Subject.empty()) o["sub"] = c.Subject;
  if (!c.Audience.empty()) {
    boost::json::array aud;
    // Written as a list even for a single audience; DecodeAudience reads both forms.
    for (const auto& a : c.Audience) aud.emplace_back(a);
    o["aud"] = std::move(aud);
  }
  // The test is for presence, not for a non-zero value: a date of 0 is still written.
  if (c.ExpiresAt) o["exp"] = *c.ExpiresAt;
  if (c.NotBefore) o["nbf"] = *c.NotBefore;
  if (c.IssuedAt) o["iat"] = *c.IssuedAt;
  if (!c.ID.empty()) o["jti"] = c.ID;
  o["email"] = c.Email;
  return WriteJson(o);
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The step through unsigned char prevents sign extension: where char is signed, byte 0xff would
  // otherwise widen to 0xffffffff and overwrite its neighbours in the OR.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes may remain. They are shifted to the top of the 24-bit group, so the missing
  // low bits are zero, as the decoder demands. For "M" (77), n >> 18 is 19 and the next six bits
  // are 16, giving "TQ".
  if (size_t rest = bytes.size() - i; rest == 1) {
    uint32_t n = at(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
  } else if (rest == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte; remainders of 2 and 3 characters
  // carry 12 and 18 bits, enough for one and two bytes.
  if (text.size() % 4 == 1) return Fail(InvalidError("illegal base64 data: truncated input"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '-') {
      v = 62;
    } else if (ch == '_') {
      v = 63;
    } else {
      return Fail(InvalidError("illegal base64 data at input byte " + std::to_string(i)));
    }
    // Between rounds at most 6 bits are pending, so the mask drops only bits already written out.
    // "TQ" gives 19 << 6 | 16 = 1232 with 12 bits; 1232 >> 4 is 77, "M", and 4 bits stay pending.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // The bits of the last character beyond the final byte must be zero:
  // otherwise several texts decode to the same bytes, and a token could be
  // altered without touching its signature.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(InvalidError("illegal base64 data at input byte " + std::to_string(text.size() - 1)));
  }
  return out;
}

Result<std::string> SignHmac(std::string_view alg, std::string_view key, std::string_view signingInput) {
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return Fail(InvalidError("unexpected signing method: " + std::string(alg)));
  std::string mac = HmacBytes(md, key, signingInput);
  // A real digest has at least 32 bytes here, so an empty one can only mean failure.
  if (mac.empty()) return Fail(InternalError("hmac: signing failed"));
  return Base64UrlEncode(mac);
}

TokenCodec::TokenCodec(std::string secret, Clock clock) : secret_(std::move(secret)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the default is put in place once here and NowSeconds
  // needs no test.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

int64_t TokenCodec::NowSeconds() const {
  // Floor, not a cast toward zero, so that an instant half a second before the epoch is -1 rather
  // than 0.
  return std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Result<std::string> TokenCodec::GenerateToken(std::string_view userID, std::string_view email) const {
  // One reading of the clock for both dates, so exp - iat is exactly the
  // lifetime.
  int64_t now = NowSeconds();
  Claims c;
  c.Subject = std::string(userID);
  c.ExpiresAt = now + kTokenLifetime.count();
  c.IssuedAt = now;
  c.Email = std::string(email);
  // This string is first the signing input and then the start of the result: the signature covers
  // everything up to, but not including, the second dot.
  std::string token = IssuedHeaderPart();
  token.push_back('.');
  token += Base64UrlEncode(ClaimsJson(c));
  // The name must agree with the one in IssuedHeaderPart, because Parse picks its digest from the
  // header.
  auto sig = SignHmac("HS256", secret_, token);
  if (!sig) return Fail(sig.error());
  token.push_back('.');
  token += *sig;
  return token;
}

Result<Claims> TokenCodec::Parse(std::string_view token, std::chrono::seconds leeway) const {
  // 1. Three parts, each unpadded base64url; the header a JSON object.
  size_t dot1 = token.find('.');
  // A missing first dot is carried over as npos, so the test below covers no dot and one dot
  // alike; its last search refuses a third dot. For "a.b.c" the dots are at 1 and 3.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  std::string_view headerPart = token.substr(0, dot1);
  std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signaturePart = token.substr(dot2 + 1);

  // All three parts are decoded before the signature is compared, so broken encoding is reported
  // as malformed even when the signature would not match either.
  auto headerText = Base64UrlDecode(headerPart);
  if (!headerText) return Fail(Malformed("could not base64 decode header"));
  auto header = ParseWholeJson(*headerText);
  if (!header || !header->is_object()) return Fail(Malformed("could not JSON decode header"));
  auto payloadText = Base64UrlDecode(payloadPart);
  if (!payloadText) return Fail(Malformed("could not base64 decode claim"));
  auto signature = Base64UrlDecode(signaturePart);
  if (!signature) return Fail(Malformed("could not base64 decode signature"));

  // 2. Only the HMAC family, all under the one secret.
  const boost::json::value* alg = header->get_object().if_contains("alg");
  // Serves the error text only; the digest is chosen separately below, and only from an alg that
  // is a string.
  std::string algName = alg == nullptr ? "<nil>" : alg->is_string() ? std::string(alg->get_string()) : WriteJson(*alg);
  const EVP_MD* md = alg != nullptr && alg->is_string() ? HmacDigest(alg->get_string()) : nullptr;
  if (md == nullptr) return Fail(InvalidError("unexpected signing method: " + algName));
  // Computed over the text as received, not over a re-encoding, so key order and spacing chosen by
  // another issuer do not matter.
  std::string expected = HmacBytes(md, secret_, token.substr(0, dot2));
  if (expected.empty()) return Fail(InternalError("hmac: verification failed"));
  // The length test must come first, since CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Fail(InvalidError("token signature is invalid: signature is invalid"));
  }

  // 3. The payload, only once it is known to be ours.
  auto payload = ParseWholeJson(*payloadText);
  if (!payload) return Fail(Malformed("could not JSON decode claim: " + payload.error().message));
  auto claims = DecodeClaims(*payload);
  if (!claims) return claims;

  // 4. Time checks; iat plays no part.
  int64_t now = NowSeconds();
  int64_t slack = leeway.count();
  // The expiry second itself is already too late: with exp 1000 and no leeway, 999 passes and 1000
  // fails. With a leeway of 86400 the last passing second is 87399.
  if (claims->ExpiresAt && !(now - slack < *claims->ExpiresAt)) {
    return Fail(InvalidError("token has invalid claims: token is expired"));
  }
  // Here the boundary is inclusive: a token is accepted from the second named by nbf on, or
  // earlier by the leeway.
  if (claims->NotBefore && now + slack < *claims->NotBefore) {
    return Fail(InvalidError("token has invalid claims: token is not valid yet"));
  }
  return claims;
}

Result<Claims> TokenCodec::ValidateToken(std::string_view token) const { return Parse(token, std::chrono::seconds{0}); }

Result<RefreshedToken> TokenCodec::RefreshToken(std::string_view token) const {
  auto claims = Parse(token, std::chrono::seconds{0});
  if (!claims) {
    // The whole check runs again, signature included, so the leeway excuses nothing but time. Any
    // failure left, a bad signature too, gets the prefix below with its own cause behind it.
    claims = Parse(token, kRefreshGrace);
    if (!claims) return Fail(WrapError("token expired and beyond refresh window", claims.error()));
  }
  // Only the subject and email carry over; the dates start anew. This must precede the return,
  // which moves the old claims away.
  auto fresh = GenerateToken(claims->Subject, claims->Email);
  if (!fresh) return Fail(fresh.error());
  return RefreshedToken{std::move(*fresh), std::move(*claims)};
}

}  // namespace fernlow::auth
