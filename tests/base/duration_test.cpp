/*
 * Checks the duration parser and formatter by tables and then against each other. Parsing turns
 * texts such as "2h45m" into nanoseconds or into an error with an exact message, and formatting
 * goes the other way. Both are pushed to the ends of the 64-bit range, where a sum or a change of
 * sign could overflow. The last test feeds formatted text to the parser, which ties the two
 * together.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace fernlow {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one greater than that of kMax, so "-9223372036854775808ns" must parse while the
// same text without the sign overflows.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  std::string text;
  nanoseconds want;
};

TEST(ParseDurationTest, AcceptsEveryForm) {
  // Fractions may carry more digits than an int64 holds. 0.3333333333333333333h is a hair under
  // 1200 seconds, yet exactly 20min is expected, so the last step has to round and not cut.
  const ParseCase cases[] = {
      // the lone zero, signed or not
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      // fractions
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"1.5s", 1500ms},
      {"500ms", 500ms},
      // every unit, both micro signs
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      // pairs in any order, sign applies to the whole
      {"3h30m", 3h + 30min},
      {"2h45m", 2h + 45min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      // more digits than fit: precision stops, reading does not
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // integers beyond double precision stay exact
      {"9007199254740993ns", nanoseconds{(int64_t{1} << 53) + 1}},
      // the extremes of the range
      {"9223372036854775807ns", nanoseconds{kMax}},
      {"9223372036854775.807us", nanoseconds{kMax}},
      {"9223372036s854ms775us807ns", nanoseconds{kMax}},
      {"-9223372036854775808ns", nanoseconds{kMin}},
      {"-9223372036854775.808us", nanoseconds{kMin}},
      {"-9223372036s854ms775us808ns", nanoseconds{kMin}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Must be an ASSERT: it leaves the test before the next line would read a value that is not
    // there.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct ParseErrorCase {
  std::string text;
  std::string message;
};

TEST(ParseDurationTest, RefusesMalformedAndOverflowingTexts) {
  // Messages quote the whole input, and an unknown unit is named as it was read: in "1s " the
  // blank belongs to it. "1.2.3s" reads 1.2 and then meets a point where a unit should start,
  // hence "missing unit". 3000000h is about 1.08e19 nanoseconds, above the limit of about 9.22e18.
  const ParseErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"junk", R"(time: invalid duration "junk")"},
      // bytes outside printable ASCII are shown escaped
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // overflow
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().kind, ErrorKind::Invalid) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

struct FormatCase {
  nanoseconds d;
  std::string want;
};

TEST(FormatDurationTest, WritesTheShortestExactText) {
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {2200us, "2.2ms"},
      {1234us, "1.234ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {59s, "59s"},
      {1min, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {2h + 45min, "2h45m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-(2h + 45min), "-2h45m0s"},
      {nanoseconds{kMax}, "2562047h47m16.854775807s"},
      {nanoseconds{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// Whatever is printed reads back as the same duration.
TEST(FormatDurationTest, ReadsBackThroughParse) {
  // The samples take in each way of writing: the lone zero, fractions of small units, sums of
  // hours, minutes and seconds, negatives and both ends of the range. 3601001ns * 1000 is
  // 3.601001s.
  const nanoseconds samples[] = {
      0ns, 1ns, 1500ns, 1234567ns, 1s, 61s, 3601001ns * 1000, -7ns, -90min, nanoseconds{kMax}, nanoseconds{kMin}};
  for (nanoseconds d : samples) {
    // Also proves that the parser accepts the micro sign the formatter writes, as for 1500ns.
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count()) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace fernlow
