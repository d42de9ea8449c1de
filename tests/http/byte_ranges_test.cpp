// The Range header read into one range and what that range selects of a
// content; If-None-Match and If-Range against an entity tag.
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace fernlow::http {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Each header value read, then applied to a content of 10 bytes.
TEST(ByteRanges, ParseAndSelectATable) {
  using Spec = std::optional<RangeSpec>;
  using Sel = std::optional<ByteRange>;
  const struct {
    std::string value;
    Spec spec;  // nullopt: the header is ignored (the whole content goes)
    Sel of10;   // nullopt with a spec: nothing selected (416)
  } cases[] = {
      {"bytes=0-0", RangeSpec{.first = 0, .last = 0}, ByteRange{0, 0}},
      {"bytes=2-5", RangeSpec{.first = 2, .last = 5}, ByteRange{2, 5}},
      {"bytes=5-", RangeSpec{.first = 5}, ByteRange{5, 9}},
      {"bytes=-3", RangeSpec{.suffix = 3}, ByteRange{7, 9}},
      {"bytes=9-9", RangeSpec{.first = 9, .last = 9}, ByteRange{9, 9}},
      {"bytes=0-9", RangeSpec{.first = 0, .last = 9}, ByteRange{0, 9}},
      // Past the end: a last position stops at the end, a long suffix
      // takes everything, a first position there selects nothing.
      {"bytes=4-100", RangeSpec{.first = 4, .last = 100}, ByteRange{4, 9}},
      {"bytes=-100", RangeSpec{.suffix = 100}, ByteRange{0, 9}},
      {"bytes=10-", RangeSpec{.first = 10}, std::nullopt},
      {"bytes=10-20", RangeSpec{.first = 10, .last = 20}, std::nullopt},
      {"bytes=-0", RangeSpec{.suffix = 0}, std::nullopt},
      // Unit case, blanks around the value and around list elements, empty
      // list elements.
      {"BYTES=1-2", RangeSpec{.first = 1, .last = 2}, ByteRange{1, 2}},
      {"  bytes=1-2\t", RangeSpec{.first = 1, .last = 2}, ByteRange{1, 2}},
      {"bytes= 1-2 ", RangeSpec{.first = 1, .last = 2}, ByteRange{1, 2}},
      {"bytes=,1-2,,", RangeSpec{.first = 1, .last = 2}, ByteRange{1, 2}},
      {"bytes=007-008", RangeSpec{.first = 7, .last = 8}, ByteRange{7, 8}},
      // Numbers beyond 64 bits: as large as can be, so past every end.
      {"bytes=0-99999999999999999999999", RangeSpec{.first = 0, .last = kMax}, ByteRange{0, 9}},
      {"bytes=99999999999999999999999-", RangeSpec{.first = kMax}, std::nullopt},
      {"bytes=-99999999999999999999999", RangeSpec{.suffix = kMax}, ByteRange{0, 9}},
      {"bytes=18446744073709551615-18446744073709551615", RangeSpec{.first = kMax, .last = kMax}, std::nullopt},
      // Ignored: several ranges, a last position before the first (also
      // among numbers too large to hold), malformed or foreign ones.
      {"bytes=0-1,3-4", std::nullopt, std::nullopt},
      {"bytes=0-1, 0-1", std::nullopt, std::nullopt},
      {"bytes=9-2", std::nullopt, std::nullopt},
      {"bytes=99999999999999999999999-99999999999999999999998", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"bytes", std::nullopt, std::nullopt},
      {"bytes=", std::nullopt, std::nullopt},
      {"bytes=,", std::nullopt, std::nullopt},
      {"bytes=-", std::nullopt, std::nullopt},
      {"bytes=abc", std::nullopt, std::nullopt},
      {"bytes=1", std::nullopt, std::nullopt},
      {"bytes=1-2-3", std::nullopt, std::nullopt},
      {"bytes=+1-2", std::nullopt, std::nullopt},
      {"bytes=1-+2", std::nullopt, std::nullopt},
      {"bytes=--1", std::nullopt, std::nullopt},
      {"bytes=1 -2", std::nullopt, std::nullopt},
      {"bytes=1- 2", std::nullopt, std::nullopt},
      {"bytes =1-2", std::nullopt, std::nullopt},
      {"bytes=0x1-2", std::nullopt, std::nullopt},
      {"bytes=\xd9\xa1-2", std::nullopt, std::nullopt},  // another script's digit
      {"items=0-1", std::nullopt, std::nullopt},
      {"0-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Spec spec = ParseRange(c.value);
    EXPECT_EQ(spec, c.spec);
    if (spec) EXPECT_EQ(SelectRange(*spec, 10), c.of10);
  }
}

TEST(ByteRanges, NoRangeSelectsAnythingOfAnEmptyContent) {
  for (const RangeSpec& spec : {RangeSpec{.first = 0, .last = 0}, RangeSpec{.first = 0}, RangeSpec{.suffix = 1}})
    EXPECT_EQ(SelectRange(spec, 0), std::nullopt);
  // The largest content and the last byte of it.
  EXPECT_EQ(SelectRange(RangeSpec{.suffix = 1}, kMax), (ByteRange{kMax - 1, kMax - 1}));
  EXPECT_EQ(SelectRange(RangeSpec{.first = 0}, kMax)->Length(), kMax);
}

TEST(ByteRanges, IfNoneMatchComparesWeaklyAndIfRangeStrongly) {
  const std::string tag = "\"abc\"";
  const struct {
    std::string value;
    bool noneMatch, range;
  } cases[] = {
      {"\"abc\"", true, true},
      {" \"abc\" ", true, true},
      {"W/\"abc\"", true, false},
      {"*", true, false},
      {"\"x\", \"abc\"", true, false},
      {"\"x\",W/\"abc\"", true, false},
      {"\"a,b\", \"abc\"", true, false},  // a comma inside a tag is no separator
      {",, \"abc\"", true, false},
      {"\"abd\"", false, false},
      {"\"ABC\"", false, false},
      {"abc", false, false},
      {"\"abc", false, false},
      {"w/\"abc\"", false, false},
      {"\"x\" junk \"abc\"", false, false},  // no further once the list stops parsing
      {"*, \"x\"", false, false},
      {"", false, false},
      {"Wed, 21 Oct 2015 07:28:00 GMT", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IfNoneMatchMatches(c.value, tag), c.noneMatch);
    EXPECT_EQ(IfRangeMatches(c.value, tag), c.range);
  }
}

}  // namespace
}  // namespace fernlow::http
