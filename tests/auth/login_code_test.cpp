#include "auth/login_code.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace fernlow::auth {
namespace {

TEST(LoginCodeTest, SixDigitsUniformWithLeadingZeros) {
  constexpr int kCodes = 20000;
  std::array<int, 10> counts{};
  std::set<std::string> distinct;
  int leadingZero = 0;
  for (int i = 0; i < kCodes; ++i) {
    auto code = GenerateRandomCode();
    ASSERT_TRUE(code.has_value()) << code.error().message;
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) {
      ASSERT_TRUE(c >= '0' && c <= '9') << *code;
      ++counts[c - '0'];
    }
    if ((*code)[0] == '0') ++leadingZero;
    distinct.insert(*code);
  }
  // 120000 digits: each count is 12000 with a standard deviation near 104;
  // the bound of 1000 is nearly ten of those, so only a skewed source fails.
  for (int d = 0; d < 10; ++d) EXPECT_NEAR(counts[d], 12000, 1000) << "digit " << d;
  EXPECT_NEAR(leadingZero, 2000, 400);
  EXPECT_GT(distinct.size(), 19000u);
  EXPECT_EQ(GenerateRandomCode(12).value().size(), 12u);
}

TEST(LoginCodeTest, DigestIsSha256HexOfTheCodeAsGiven) {
  EXPECT_EQ(LoginCodeDigest("123456"), "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
  EXPECT_NE(LoginCodeDigest(" 123456"), LoginCodeDigest("123456"));
  EXPECT_EQ(kLoginCodeLifetime, std::chrono::minutes(5));
}

}  // namespace
}  // namespace fernlow::auth
