// Login tokens from Authorization headers and refresh requests. Half of the
// inputs are taken as whole token texts; the other half are a header and a
// payload that get a correct HMAC signature, so that the claims decoding
// behind the signature check is reached too. Checks: every refusal is an
// Invalid error; a refreshed token validates and names the same user; and
// base64url decodes what it encodes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "auth/token.h"
#include "fuzz_check.h"

namespace {

using namespace fernlow::auth;

constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";

const TokenCodec& codec() {
  // A fixed clock: 2025-03-01T12:03:07Z.
  static const TokenCodec c(std::string(kSecret), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1740830587));
  });
  return c;
}

void checkRefusal(const fernlow::Error& e) {
  FUZZ_CHECK(e.IsInvalid(), e.message);
}

std::string signedToken(FuzzedDataProvider& in) {
  static constexpr std::array<const char*, 4> kAlgs = {"HS256", "HS384", "HS512", "none"};
  const char* alg = in.PickValueInArray(kAlgs);
  std::string header = in.ConsumeBool() ? std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})"
                                        : in.ConsumeRandomLengthString(64);
  std::string payload = in.ConsumeRandomLengthString(512);
  std::string token = base64UrlEncode(header) + "." + base64UrlEncode(payload);
  auto sig = signHmac(alg, kSecret, token);
  return token + "." + (sig ? *sig : in.ConsumeRandomLengthString(64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string token = in.ConsumeBool() ? signedToken(in) : in.ConsumeRandomLengthString(1024);

  auto claims = codec().ValidateToken(token);
  if (!claims) checkRefusal(claims.error());

  auto refreshed = codec().RefreshToken(token);
  if (!refreshed) {
    checkRefusal(refreshed.error());
  } else {
    auto again = codec().ValidateToken(refreshed->Token);
    FUZZ_CHECK(again.has_value(), "a refreshed token does not validate: " + again.error().message);
    FUZZ_CHECK(again->Subject == refreshed->Presented.Subject && again->Email == refreshed->Presented.Email,
               "refreshed token names someone else: " + refreshed->Token);
  }

  const std::string bytes = in.ConsumeRemainingBytesAsString();
  auto decoded = base64UrlDecode(base64UrlEncode(bytes));
  FUZZ_CHECK(decoded.has_value() && *decoded == bytes, "base64url round trip failed");
  if (auto raw = base64UrlDecode(bytes); !raw) checkRefusal(raw.error());
  return 0;
}
