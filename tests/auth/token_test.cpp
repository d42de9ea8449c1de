/*
 * Exercises the token codec from two sides. Tokens it issues are taken apart and compared piece by
 * piece, and tokens built by hand with OpenSSL are fed to it to see which ones it accepts. Tests
 * set the time through a fake clock handed to the codec, so one token can be tried before, at and
 * after its dates without waiting. Hand-built tokens go through Craft, which signs whatever header
 * and payload it is given; a refusal can therefore be traced to the one thing a case changed.
 */
#include "auth/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fernlow::auth {
namespace {

constexpr std::string_view kSecret = "correct horse battery staple";

// A clock the test sets to whole seconds since the epoch.
struct FakeClock {
  // Held by shared pointer so that the closure given to the codec and the test's own FakeClock
  // read one counter. A plain member would be copied into the closure, and later calls to Set
  // would not reach the codec.
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  TokenCodec::Clock Fn() const {
    // The closure takes its own copy of the pointer, which keeps the counter alive as long as the
    // codec holds the function.
    return [s = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
  }
  // Can be const because only the pointed-to number changes, not the pointer.
  void Set(int64_t s) const { seconds->store(s); }
};

// HMAC computed straight with OpenSSL, independent of the codec's own
// algorithm dispatch.
std::string RawHmac(const EVP_MD* md, std::string_view key, std::string_view input) {
  // Sized for the largest digest OpenSSL offers; HMAC then reports in len how many bytes it really
  // wrote, such as 32 for SHA-256 and 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       out, &len);
  // The length is passed explicitly because a digest is binary and may hold zero bytes, at which a
  // plain C string would end.
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token with the given header and payload texts, signed with md (or with
// the given literal signature part when md is null).
std::string Craft(std::string_view header, std::string_view payload, const EVP_MD* md, std::string_view key,
                  std::string_view literalSignature = {}) {
  // The signature covers the two encoded parts joined by a dot, not the raw JSON, so any change in
  // the encoded text calls for a new signature.
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  // With a null md the key plays no part and the literal goes in unencoded; the default literal
  // leaves the token ending in a bare dot.
  std::string sig = md != nullptr ? Base64UrlEncode(RawHmac(md, key, input)) : std::string(literalSignature);
  return input + "." + sig;
}

// Keeps empty parts, so n dots give n + 1 parts: "a..b" becomes "a", "" and "b", and a text
// without a dot comes back whole as one part.
std::vector<std::string> SplitDots(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

TEST(TokenCodecTest, Rfc7515AppendixA1) {
  // The HS256 example of RFC 7515, appendix A.1: its JWK key, its exact
  // signing input (the header has a CR LF and a blank in it) and signature.
  auto key = Base64UrlDecode("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key.has_value());
  // The 86 characters carry 516 bits: 64 bytes are 512 of them, and the last 4 are spare.
  ASSERT_EQ(key->size(), 64u);
  const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
  const std::string payload = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  const std::string input =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
  const std::string signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

  EXPECT_EQ(Base64UrlEncode(header) + "." + Base64UrlEncode(payload), input);
  auto sig = SignHmac("HS256", *key, input);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, signature);

  FakeClock clock;
  TokenCodec codec(*key, clock.Fn());
  // One second before exp the token is still good. Below, with the clock equal to exp, it is
  // already expired, so the rule is now < exp and not now <= exp.
  clock.Set(1300819379);
  auto claims = codec.ValidateToken(input + "." + signature);
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->Issuer, "joe");
  EXPECT_EQ(claims->ExpiresAt, 1300819380);
  // The payload has no sub. A missing text claim reads as an empty string and is no error.
  EXPECT_EQ(claims->Subject, "");

  clock.Set(1300819380);
  auto expired = codec.ValidateToken(input + "." + signature);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message, "token has invalid claims: token is expired");
}

TEST(TokenCodecTest, IssuedTokenHasFixedHeaderAndClaimOrder) {
  FakeClock clock;
  TokenCodec codec(std::string(kSecret), clock.Fn());
  auto token = codec.GenerateToken("0b5e-user", "a<b>@example.com");
  ASSERT_TRUE(token.has_value());
  auto parts = SplitDots(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(token->find('='), std::string::npos);
  EXPECT_EQ(Base64UrlDecode(parts[0]).value(), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(Base64UrlDecode(parts[1]).value(),
            R"({"sub":"0b5e-user","exp":1700604800,"iat":1700000000,"email":"a\u003cb\u003e@example.com"})");
  // Signed again over the parts as they stand in the token; encoding the claims anew could give
  // other bytes and would prove less.
  EXPECT_EQ(parts[2], SignHmac("HS256", kSecret, parts[0] + "." + parts[1]).value());

  auto claims = codec.ValidateToken(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->Subject, "0b5e-user");
  EXPECT_EQ(claims->Email, "a<b>@example.com");
  EXPECT_EQ(claims->IssuedAt, 1700000000);
  EXPECT_EQ(claims->ExpiresAt, 1700000000 + 604800);
}

TEST(TokenCodecTest, Base64UrlRoundTripAndStrictness) {
  using namespace std::string_literals;
  // Lengths 0 to 6 cover each remainder of a division by three, hence each form the last group can
  // take. The s suffix matters for the last text: without it the string would stop at the zero
  // byte.
  for (std::string s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\xff\xfe\x00\x01"s}) {
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(s)).value(), s);
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60: the
  // characters '-', '_' and '8'. The first two are where this alphabet differs from plain base64.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  // The last four cases carry set bits beyond the last byte: "Zh" would
  // otherwise decode as "f" like "Zg", "Zm9" as "fo" like "Zm8".
  for (std::string bad : {"Zg==", "Zm9v=", "Zm 9v", "Zm+v", "Zm/v", "a", "abcde", "Zh", "Zm9", "Zm_", "-_9"}) {
    // "a" and "abcde" fail on length: they leave a single character over, and its 6 bits cannot
    // make a byte.
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

// The base64url character one above `c`: for the last character of a
// 32-byte signature (43 characters, two spare bits, canonically zero) it
// sets the lowest spare bit and keeps the decoded bytes.
char SpareBitSet(char c) {
  // The characters stand in order of their values, so the next one has a value one higher. A
  // canonical last character has a value divisible by 4, at most 60, so adding one sets just the
  // lowest bit and stays inside the alphabet: '8' (60) becomes '9' (61).
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return kAlphabet[kAlphabet.find(c) + 1];
}

// Every token of this table is refused by validation and by refresh alike.
TEST(TokenCodecTest, RefusesForeignAndDamagedTokens) {
  FakeClock clock;
  TokenCodec codec(std::string(kSecret), clock.Fn());
  const std::string payload = R"({"sub":"u1","exp":1700604800,"iat":1700000000,"email":"a@b.co"})";
  const std::string good = Craft(R"({"alg":"HS256","typ":"JWT"})", payload, EVP_sha256(), kSecret);
  // Shows first that a token from Craft is accepted as it is; otherwise the refusals below could
  // come from the helper and prove nothing.
  ASSERT_TRUE(codec.ValidateToken(good).has_value());
  auto parts = SplitDots(good);

  struct Case {
    std::string name;
    std::string token;
    std::string errorPart;  // a text the error must contain; empty: any error
  };
  // Several cases fix the order of the checks. The RS256 and "none" tokens that carry a proper
  // HMAC-SHA256 under the secret must still fail on the method, so alg is judged before the
  // signature can count. The HS256 signature labelled HS512 shows that the digest is picked by the
  // header.
  std::vector<Case> cases = {
      {"empty", "", "invalid number of segments"},
      {"two segments", parts[0] + "." + parts[1], "invalid number of segments"},
      {"four segments", good + ".x", "invalid number of segments"},
      {"padded signature", good + "=", "base64"},
      {"bad base64 in header", "*" + good, "base64"},
      {"bad base64 in payload", parts[0] + ".e$" + parts[1] + "." + parts[2], "base64"},
      {"header not JSON", Craft("not json", payload, EVP_sha256(), kSecret), "header"},
      {"header not an object", Craft(R"(["HS256"])", payload, EVP_sha256(), kSecret), "header"},
      {"alg none, empty signature", Craft(R"({"alg":"none","typ":"JWT"})", payload, nullptr, kSecret),
       "unexpected signing method: none"},
      {"alg none with our signature", Craft(R"({"alg":"none","typ":"JWT"})", payload, EVP_sha256(), kSecret),
       "unexpected signing method: none"},
      {"alg RS256 with an HMAC signature", Craft(R"({"alg":"RS256","typ":"JWT"})", payload, EVP_sha256(), kSecret),
       "unexpected signing method: RS256"},
      {"alg missing", Craft(R"({"typ":"JWT"})", payload, EVP_sha256(), kSecret), "unexpected signing method"},
      {"alg not a text", Craft(R"({"alg":256})", payload, EVP_sha256(), kSecret), "unexpected signing method"},
      {"alg in other case", Craft(R"({"alg":"hs256"})", payload, EVP_sha256(), kSecret),
       "unexpected signing method: hs256"},
      {"other secret", Craft(R"({"alg":"HS256","typ":"JWT"})", payload, EVP_sha256(), "another secret"),
       "signature is invalid"},
      {"HS512 under other secret", Craft(R"({"alg":"HS512","typ":"JWT"})", payload, EVP_sha512(), "another secret"),
       "signature is invalid"},
      {"HS256 signature labelled HS512", Craft(R"({"alg":"HS512","typ":"JWT"})", payload, EVP_sha256(), kSecret),
       "signature is invalid"},
      {"payload changed",
       parts[0] + "." + Base64UrlEncode(R"({"sub":"admin","exp":1700604800,"iat":1700000000,"email":"a@b.co"})") + "." +
           parts[2],
       "signature is invalid"},
      {"signature cut short", good.substr(0, good.size() - 4), "signature is invalid"},
      {"empty signature", parts[0] + "." + parts[1] + ".", "signature is invalid"},
      // The same signature bytes, written with a set bit the encoding leaves
      // spare: the text differs, so the token must too.
      {"signature with a spare bit set", good.substr(0, good.size() - 1) + SpareBitSet(good.back()), "base64"},
      {"payload not JSON", Craft(R"({"alg":"HS256"})", "{\"sub\":", EVP_sha256(), kSecret), "malformed"},
      {"payload not an object", Craft(R"({"alg":"HS256"})", "[1,2]", EVP_sha256(), kSecret), "malformed"},
      {"sub not a text", Craft(R"({"alg":"HS256"})", R"({"sub":7,"email":"a@b.co"})", EVP_sha256(), kSecret),
       "malformed"},
      {"exp not a number", Craft(R"({"alg":"HS256"})", R"({"sub":"u","exp":"soon"})", EVP_sha256(), kSecret),
       "malformed"},
  };
  for (const auto& c : cases) {
    auto v = codec.ValidateToken(c.token);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_NE(v.error().message.find(c.errorPart), std::string::npos) << c.name << ": " << v.error().message;
    auto r = codec.RefreshToken(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The clock is well before exp here, so these refusals come from the damage and not from age;
    // the prefix is the same for both.
    EXPECT_TRUE(r.error().message.starts_with("token expired and beyond refresh window: ")) << r.error().message;
  }
}

TEST(TokenCodecTest, AcceptsTheHmacFamilyUnderTheSecret) {
  FakeClock clock;
  TokenCodec codec(std::string(kSecret), clock.Fn());
  // Has a claim the codec does not know and no iat; neither may stop validation. Its exp lies 100
  // seconds after the clock's starting time.
  const std::string payload = R"({"sub":"u2","exp":1700000100,"email":"x@y.org","extra":{"k":[1]}})";
  struct Case {
    std::string alg;
    const EVP_MD* md;
  };
  for (const auto& c : {Case{"HS256", EVP_sha256()}, Case{"HS384", EVP_sha384()}, Case{"HS512", EVP_sha512()}}) {
    // The first raw string ends just after the opening quote of the alg value, and the closing
    // quote and brace come from the last literal.
    auto token = Craft(R"({"typ":"JWT","alg":")" + c.alg + "\"}", payload, c.md, kSecret);
    auto claims = codec.ValidateToken(token);
    ASSERT_TRUE(claims.has_value()) << c.alg << ": " << claims.error().message;
    EXPECT_EQ(claims->Subject, "u2");
    EXPECT_EQ(claims->Email, "x@y.org");
    // Dates are optional values, so a missing iat can be told from one that is zero.
    EXPECT_FALSE(claims->IssuedAt.has_value());
  }
}

TEST(TokenCodecTest, ClaimForms) {
  FakeClock clock;
  TokenCodec codec(std::string(kSecret), clock.Fn());
  // Signs each payload properly under the right secret, so the outcome rests on the claims alone.
  auto validate = [&](std::string_view payload) {
    return codec.ValidateToken(Craft(R"({"alg":"HS256"})", payload, EVP_sha256(), kSecret));
  };
  // A fractional date counts from its whole second.
  auto frac = validate(R"({"exp":1700000000.9})");
  // 1700000000.9 is cut to 1700000000, which equals the clock, and that counts as expired.
  // Rounding up would have kept the token valid.
  ASSERT_FALSE(frac.has_value());
  EXPECT_EQ(frac.error().message, "token has invalid claims: token is expired");
  // Here the cut leaves 1700000001, one second ahead of the clock. A single aud text becomes a
  // list of one, and a null nbf counts as absent.
  auto later = validate(R"({"exp":1700000001.2,"aud":"app","nbf":null})");
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(later->ExpiresAt, 1700000001);
  EXPECT_EQ(later->Audience, std::vector<std::string>{"app"});
  EXPECT_FALSE(later->NotBefore.has_value());
  // No claim is required; a token without exp never expires by itself.
  auto bare = validate("{}");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, Claims{});
  EXPECT_TRUE(validate(R"({"aud":["a","b"],"jti":"j","iss":"i"})").has_value());
  EXPECT_FALSE(validate(R"({"aud":[1]})").has_value());
  EXPECT_FALSE(validate(R"({"exp":1e300})").has_value());
  // Unlike a request body, where text after the first value is ignored, a payload must hold one
  // JSON value and nothing behind it.
  EXPECT_FALSE(validate(R"({"sub":"u"} trailing)").has_value());
}

TEST(TokenCodecTest, TimeRulesOfValidationAndRefresh) {
  FakeClock clock;
  TokenCodec codec(std::string(kSecret), clock.Fn());
  const int64_t issuedAt = 1700000000;
  clock.Set(issuedAt);
  // Issued once and then presented at each time in the table, so that only the clock differs
  // between cases.
  auto token = codec.GenerateToken("user-7", "seven@example.com").value();
  const int64_t exp = issuedAt + 604800;

  struct Case {
    int64_t now;
    bool valid;
    bool refreshable;
  };
  // The pairs around each limit pin it to the second: valid while now < exp, refreshable while now
  // < exp + 86400. At exp + 86399 a refresh still works, one second later it does not. A token
  // that has not expired may be refreshed as well.
  const Case cases[] = {
      {issuedAt, true, true},          {exp - 1, true, true},      {exp, false, true},
      {exp + 2 * 3600, false, true},   {exp + 86399, false, true}, {exp + 86400, false, false},
      {exp + 2 * 86400, false, false},
  };
  for (const auto& c : cases) {
    clock.Set(c.now);
    EXPECT_EQ(codec.ValidateToken(token).has_value(), c.valid) << "now = exp + " << c.now - exp;
    auto refreshed = codec.RefreshToken(token);
    ASSERT_EQ(refreshed.has_value(), c.refreshable) << "now = exp + " << c.now - exp;
    if (refreshed) {
      // Presented holds the claims of the old token, with its old exp, while the new token is
      // dated from the time of the refresh.
      EXPECT_EQ(refreshed->Presented.Subject, "user-7");
      EXPECT_EQ(refreshed->Presented.ExpiresAt, exp);
      auto fresh = codec.ValidateToken(refreshed->Token);
      ASSERT_TRUE(fresh.has_value());
      EXPECT_EQ(fresh->Subject, "user-7");
      EXPECT_EQ(fresh->Email, "seven@example.com");
      EXPECT_EQ(fresh->IssuedAt, c.now);
      EXPECT_EQ(fresh->ExpiresAt, c.now + 604800);
    } else {
      EXPECT_EQ(refreshed.error().message,
                "token expired and beyond refresh window: token has invalid claims: token is expired");
    }
  }

  // nbf: refused before it, accepted from it on.
  auto early = Craft(R"({"alg":"HS256"})", R"({"sub":"u","nbf":1700000010})", EVP_sha256(), kSecret);
  clock.Set(1700000009);
  auto notYet = codec.ValidateToken(early);
  ASSERT_FALSE(notYet.has_value());
  EXPECT_EQ(notYet.error().message, "token has invalid claims: token is not valid yet");
  clock.Set(1700000010);
  EXPECT_TRUE(codec.ValidateToken(early).has_value());
}

}  // namespace
}  // namespace fernlow::auth
