#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace fernlow {
namespace {

// 2025-03-01T12:03:07Z, the instant behind most cases below.
constexpr int64_t kMarch1 = 1740830587;

TEST(TimeFormatTest, Rfc3339AndDbTextTable) {
  struct Case {
    Timestamp t;
    const char* rfc3339;
    const char* db;
  };
  const Case cases[] = {
      {{1738311300, 0, 0}, "2025-01-31T08:15:00Z", "2025-01-31 08:15:00+00:00"},
      {{kMarch1, 500'000'000, 7200}, "2025-03-01T14:03:07.5+02:00", "2025-03-01 14:03:07.5+02:00"},
      {{kMarch1, 1, 0}, "2025-03-01T12:03:07.000000001Z", "2025-03-01 12:03:07.000000001+00:00"},
      {{kMarch1, 123'456'789, 0}, "2025-03-01T12:03:07.123456789Z", "2025-03-01 12:03:07.123456789+00:00"},
      {{kMarch1, 120'000'000, -5 * 3600 - 30 * 60}, "2025-03-01T06:33:07.12-05:30", "2025-03-01 06:33:07.12-05:30"},
      // The wall clock crosses midnight backwards into the previous day/year.
      {{1735689600, 0, -3600}, "2024-12-31T23:00:00-01:00", "2024-12-31 23:00:00-01:00"},
      {{1735689600, 0, 14 * 3600}, "2025-01-01T14:00:00+14:00", "2025-01-01 14:00:00+14:00"},
      {Timestamp{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
      {{253402300799, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999+00:00"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z", "1969-12-31 23:59:59+00:00"},
      // Offsets with seconds (old local mean times) show whole minutes only.
      {{0, 0, 3208}, "1970-01-01T00:53:28+00:53", "1970-01-01 00:53:28+00:53"},
      {{0, 0, -30}, "1969-12-31T23:59:30+00:00", "1969-12-31 23:59:30+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatDbTime(c.t), c.db);
  }
}

TEST(TimeParseTest, AcceptsTheNineFormsInOrder) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      // (1) and (2): with an offset, which the value keeps.
      {"2025-03-01 14:03:07.5+02:00", kMarch1, 500'000'000, 7200},
      {"2025-03-01 14:03:07+02:00", kMarch1, 0, 7200},
      {"2025-03-01T14:03:07.123456789+02:00", kMarch1, 123'456'789, 7200},
      {"2025-03-01 06:33:07-05:30", kMarch1, 0, -19800},
      {"2025-03-01 12:03:07+00:00", kMarch1, 0, 0},
      {"2025-03-01T12:03:07+00:00Z", kMarch1, 0, 0},
      // (3) and (4): no zone means UTC; one trailing Z is dropped first.
      {"2025-03-01 12:03:07.25", kMarch1, 250'000'000, 0},
      {"2025-03-01T12:03:07.000000001", kMarch1, 1, 0},
      {"2025-03-01T12:03:07.5Z", kMarch1, 500'000'000, 0},
      // (5) and (6): what CURRENT_TIMESTAMP stores.
      {"2025-03-01 12:03:07", kMarch1, 0, 0},
      {"2025-03-01T12:03:07Z", kMarch1, 0, 0},
      // (7) and (8): minutes.
      {"2025-03-01 12:03", kMarch1 - 7, 0, 0},
      {"2025-03-01T12:03Z", kMarch1 - 7, 0, 0},
      // (9): the date alone.
      {"2025-03-01", kMarch1 - 12 * 3600 - 3 * 60 - 7, 0, 0},
      {"2024-02-29", 1709164800, 0, 0},
      {"0001-01-01 00:00:00", Timestamp::kZeroUnixSeconds, 0, 0},
      {"9999-12-31 23:59:59", 253402300799, 0, 0},
      // Offsets up to 24 hours and 60 minutes are taken as written.
      {"2025-03-01 12:03:07+24:00", kMarch1 - 86400, 0, 86400},
  };
  for (const Case& c : cases) {
    Timestamp t = ParseDbTime(c.text);
    EXPECT_EQ(t.unixSeconds, c.unixSeconds) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
    EXPECT_EQ(t.offsetSeconds, c.offset) << c.text;
  }
}

TEST(TimeParseTest, RejectsToZeroTimestamp) {
  const char* rejects[] = {
      "",
      "Z",
      "garbage",
      "2025-03-01 12:03:07ZZ",           // only one Z is dropped
      "2025-03-01 12:03:07 ",            // trailing blank
      "2025-03-01 12:03:07.",            // dot without digits
      "2025-03-01 12:03:07.1234567891",  // more than nine fraction digits
      "2025-03-01 12:03.5",              // fraction after minutes
      "2025-03-01 12:03:07+0200",        // offset without colon
      "2025-03-01 12:03:07+25:00",       // offset hour beyond 24
      "2025-03-01 12:03:07+02:61",       // offset minute beyond 60
      "2025-03-01 12:03:07 +02:00",
      "2025-13-01",  // month out of range
      "2025-00-01",
      "2025-02-29",  // not a leap year
      "2025-04-31",
      "2025-03-00",
      "2025-03-01 24:00:00",  // hour out of range
      "2025-03-01 12:60:00",
      "2025-03-01 12:03:60",  // no leap seconds
      "2025-3-01",            // two-digit month required
      "2025-03-01 2:03:07",   // two-digit hour required
      "25-03-01",
      "2025-03-01x",
      "2025-03-01 12",
      "2025/03/01",
      "2025-03-01 12:03:07+02:00:00",
  };
  for (const char* text : rejects) {
    Timestamp t = ParseDbTime(text);
    EXPECT_TRUE(t.IsZero()) << text;
    EXPECT_EQ(t.offsetSeconds, 0) << text;
  }
}

TEST(TimeParseTest, FormattedTextsReadBack) {
  const Timestamp values[] = {
      {kMarch1, 500'000'000, 7200},        {kMarch1, 0, 0},          {kMarch1, 999'999'999, -9 * 3600 - 30 * 60},
      {Timestamp::kZeroUnixSeconds, 0, 0}, {253402300799, 1, -3600},
  };
  for (const Timestamp& v : values) {
    for (const std::string& text : {FormatDbTime(v), FormatRfc3339(v)}) {
      Timestamp back = ParseDbTime(text);
      EXPECT_EQ(back, v) << text;
      EXPECT_EQ(back.nanos, v.nanos) << text;
      EXPECT_EQ(back.offsetSeconds, v.offsetSeconds) << text;
    }
  }
}

TEST(TimeTest, ZeroTimestampAndComparison) {
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(Timestamp(Timestamp{Timestamp::kZeroUnixSeconds, 1, 0}).IsZero());
  EXPECT_EQ(FormatRfc3339(ParseDbTime("nonsense")), "0001-01-01T00:00:00Z");
  // The same instant in two offsets is equal; order follows the instant.
  EXPECT_EQ(ParseDbTime("2025-03-01 14:03:07+02:00"), ParseDbTime("2025-03-01 12:03:07"));
  EXPECT_LT(ParseDbTime("2025-03-01 14:03:07+02:00"), ParseDbTime("2025-03-01 12:03:07.000000001"));
  EXPECT_EQ(Timestamp(Timestamp{kMarch1, 5, 3600}).ToUtc().offsetSeconds, 0);
  EXPECT_EQ(Timestamp(Timestamp{kMarch1, 5, 3600}).PlusSeconds(-kMarch1).unixSeconds, 0);
}

// Runs the test body with the process's zone set to TZ, restoring it after.
class LocalZoneTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, LocalTimesCarryTheZoneOffset) {
  UseZone("Etc/GMT-2");  // POSIX sign: two hours east of UTC
  Timestamp local = Timestamp{kMarch1, 500'000'000, 0}.ToLocal();
  EXPECT_EQ(local.offsetSeconds, 7200);
  EXPECT_EQ(FormatDbTime(local), "2025-03-01 14:03:07.5+02:00");
  EXPECT_EQ(FormatRfc3339(local), "2025-03-01T14:03:07.5+02:00");
  Timestamp back = ParseDbTime(FormatDbTime(local));
  EXPECT_EQ(back, local);
  EXPECT_EQ(back.offsetSeconds, 7200);

  Timestamp now = Timestamp::Now();
  EXPECT_EQ(now.offsetSeconds, 7200);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  EXPECT_GT(now.unixSeconds, kMarch1);
}

TEST_F(LocalZoneTest, ZonesWestOfUtcAndSummerTime) {
  UseZone("America/New_York");
  const Timestamp winter{1736942400, 0, 0};  // 2025-01-15T12:00:00Z
  const Timestamp summer{1752580800, 0, 0};  // 2025-07-15T12:00:00Z
  EXPECT_EQ(winter.ToLocal().offsetSeconds, -5 * 3600);
  EXPECT_EQ(summer.ToLocal().offsetSeconds, -4 * 3600);
  EXPECT_EQ(FormatRfc3339(winter.ToLocal()), "2025-01-15T07:00:00-05:00");
  EXPECT_EQ(FormatDbTime(summer.ToLocal()), "2025-07-15 08:00:00-04:00");
}

}  // namespace
}  // namespace fernlow
