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

const TokenCodec& Codec() {
  // A fixed clock: 2025-03-01T12:03:07Z.
  static const TokenCodec c(std::string(kSecret),
                            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740830587)); });
  return c;
}

void CheckRefusal(const fernlow::Error& e) { FUZZ_CHECK(e.IsInvalid(), e.message); }

std::string SignedToken(FuzzedDataProvider& in) {
  static constexpr std::array<const char*, 4> kAlgs = {"HS256", "HS384", "HS512", "none"};
  const char* alg = in.PickValueInArray(kAlgs);
  std::string header =
      in.ConsumeBool() ? std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})" : in.ConsumeRandomLengthString(64);
  std::string payload = in.ConsumeRandomLengthString(512);
  std::string token = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  auto sig = SignHmac(alg, kSecret, token);
  return token + "." + (sig ? *sig : in.ConsumeRandomLengthString(64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string token = in.ConsumeBool() ? SignedToken(in) : in.ConsumeRandomLengthString(1024);

  auto claims = Codec().ValidateToken(token);
  if (!claims) CheckRefusal(claims.error());

  auto refreshed = Codec().RefreshToken(token);
  if (!refreshed) {
    CheckRefusal(refreshed.error());
  } else {
    auto again = Codec().ValidateToken(refreshed->Token);
    FUZZ_CHECK(again.has_value(), "a refreshed token does not validate: " + again.error().message);
    FUZZ_CHECK(again->Subject == refreshed->Presented.Subject && again->Email == refreshed->Presented.Email,
               "refreshed token names someone else: " + refreshed->Token);
  }

  const std::string bytes = in.ConsumeRemainingBytesAsString();
  auto decoded = Base64UrlDecode(Base64UrlEncode(bytes));
  FUZZ_CHECK(decoded.has_value() && *decoded == bytes, "base64url round trip failed");
  if (auto raw = Base64UrlDecode(bytes); !raw) CheckRefusal(raw.error());
  return 0;
}
