// The names of conflict copies.
#include "sync/conflict_name.h"

#include <gtest/gtest.h>
#include <time.h>

namespace fernlow::sync {
namespace {

// The instant at the given local wall-clock time.
Timestamp LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return Timestamp{mktime(&t), 0, 0}.ToLocal();
}

TEST(ConflictNameTest, StemUserTimeCopyNumberExtension) {
  Timestamp when = LocalTime(2024, 3, 5, 14, 7, 9);
  struct Case {
    const char* name;
    int copy;
    const char* expected;
  };
  const Case cases[] = {
      {"report.docx", 1, "report (conflict - Alice - 2024-03-05 14:07:09).docx"},
      {"notes", 1, "notes (conflict - Alice - 2024-03-05 14:07:09)"},
      {".env", 1, " (conflict - Alice - 2024-03-05 14:07:09).env"},
      {"a.tar.gz", 1, "a.tar (conflict - Alice - 2024-03-05 14:07:09).gz"},
      // Further copies within the same second are numbered before the extension.
      {"report.docx", 2, "report (conflict - Alice - 2024-03-05 14:07:09) (2).docx"},
      {"notes", 3, "notes (conflict - Alice - 2024-03-05 14:07:09) (3)"},
      {".env", 12, " (conflict - Alice - 2024-03-05 14:07:09) (12).env"},
  };
  for (const Case& c : cases) EXPECT_EQ(GenerateConflictName(c.name, "Alice", when, c.copy), c.expected);
}

}  // namespace
}  // namespace fernlow::sync
