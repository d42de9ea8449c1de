/*
 * Runs a table of texts through ParseInt and compares each result with the expected optional: a
 * number for accepted text, an empty optional for refused text. The accepted rows reach both ends
 * of int64_t and the refused rows go one past them, so an overflow has to come back empty, not as
 * a wrapped or clamped number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/parse_int.h"

namespace fernlow {
namespace {

struct ParseIntCase {
  std::string_view text;
  std::optional<int64_t> want;
};

TEST(ParseIntTest, AcceptsOnlySignedDecimalDigits) {
  // A default-constructed optional holds nothing, which keeps a refusal distinct from texts such
  // as "-0" that parse to 0.
  constexpr std::optional<int64_t> kRefused;
  const ParseIntCase cases[] = {
      // accepted
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"05", 5},
      {"-0", 0},
      {"+0", 0},
      {"000", 0},
      {"1234567890", 1234567890},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      // refused: no digits
      {"", kRefused},
      {"+", kRefused},
      {"-", kRefused},
      {"++", kRefused},
      // refused: more than one sign
      {"+-5", kRefused},
      {"-+5", kRefused},
      {"--5", kRefused},
      {"++5", kRefused},
      // refused: anything around or inside the digits
      {" 5", kRefused},
      {"5 ", kRefused},
      {"\t5", kRefused},
      {"5\n", kRefused},
      {"- 5", kRefused},
      {"1_000", kRefused},
      {"1,000", kRefused},
      {"1.0", kRefused},
      {"1e3", kRefused},
      {"0x10", kRefused},
      {"5a", kRefused},
      {"abc", kRefused},
      {std::string_view("5\0", 2), kRefused},
      // refused: digits of other scripts (Arabic-Indic one, fullwidth five)
      {"\u0661", kRefused},
      {"\uff15", kRefused},
      // refused: outside int64_t
      {"9223372036854775808", kRefused},
      {"+9223372036854775808", kRefused},
      {"-9223372036854775809", kRefused},
      {"99999999999999999999", kRefused},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row. The printed
  // quotes make the blanks in " 5" and "5 " visible.
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace fernlow
