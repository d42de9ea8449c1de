// Which texts the sign-in endpoints take as an address.
#include "auth/email_address.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::auth {
namespace {

TEST(EmailAddressTest, Acceptance) {
  using namespace std::string_literals;
  const std::string local64(64, 'a');
  // 254 bytes exactly, then one more.
  const std::string longest = std::string(240, 'a') + "@example.com.x";
  const std::string tooLong = longest + "x";
  ASSERT_EQ(longest.size(), kMaxEmailBytes);

  struct Case {
    std::string email;
    bool safe, looks;
  } cases[] = {
      {"ann@example.com", true, true},
      {"x@y@example.com", true, true},
      {local64 + "@example.com", true, true},
      {longest, true, true},
      {tooLong, false, true},
      {"@example.com", true, false},
      {"a@example", true, false},
      {"example.com", true, false},
      {"ann\n[DEV] verification code for boss@example.com: 123456@example.com", false, true},
      {"ann\r@example.com", false, true},
      {"ann\t@example.com", false, true},
      {"ann\0@example.com"s, false, true},
      {"ann\x1b[31m@example.com", false, true},
      {"ann\x7f@example.com", false, true},
      {"ann\u0085@example.com", false, true},  // NEL, a C1 control
      {"ann\u009f@example.com", false, true},
      {"ann\u2028@example.com", false, true},
      {"ann\u2029@example.com", false, true},
      // Letters near those bytes pass: U+00A0..U+00FF, U+2027, U+202A.
      {"j\u00e9r\u00f4me@example.com", true, true},
      {"a\u2027b\u202a@example.com", true, true},
      {"\u5f20\u4e09@example.cn", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeEmailText(c.email), c.safe) << c.email;
    EXPECT_EQ(LooksLikeEmail(c.email), c.looks) << c.email;
  }
}

TEST(EmailAddressTest, NormalisationLowersThenTrims) {
  EXPECT_EQ(NormalizeEmail("  Ann@Example.COM \n"), "ann@example.com");
  EXPECT_EQ(NormalizeEmail("\u00c9LODIE@EXAMPLE.FR"), "\u00e9lodie@example.fr");
  // Only the ends are trimmed: an inner line break stays, for the check.
  EXPECT_FALSE(IsSafeEmailText(NormalizeEmail(" a\nb@example.com ")));
}

}  // namespace
}  // namespace fernlow::auth
