// Points in time as the server stores and shows them: an instant with the
// zone offset it was written in. Formats: RFC 3339 for JSON, the database's
// bind text, and the nine text forms a DATETIME column may hold.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace fernlow {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z of the instant, and its sub-second part.
  // The default value is the zero timestamp, 0001-01-01T00:00:00Z.
  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0 .. 999'999'999
  int32_t offsetSeconds = 0;  // zone offset east of UTC the value is shown in

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The current instant in the server's local zone.
  static Timestamp Now();
  // The same instant shown in the server's local zone at that instant.
  Timestamp ToLocal() const;
  Timestamp ToUtc() const { return Timestamp{unixSeconds, nanos, 0}; }

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  Timestamp PlusSeconds(int64_t s) const { return Timestamp{unixSeconds + s, nanos, offsetSeconds}; }

  // Instants compare by time only; the offset is presentation.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// 2025-01-31T08:15:00.5Z / 2025-01-31T10:15:00+02:00: fraction trimmed of
// trailing zeros (none when zero), "Z" for a zero offset.
std::string FormatRfc3339(const Timestamp& t);

// The text bound for server-supplied DATETIME values:
// 2025-03-01 14:03:07.5+02:00 (fraction trimmed, offset always written).
std::string FormatDbTime(const Timestamp& t);

// Reads a DATETIME column's text: one trailing "Z" dropped, then the first of
// the nine accepted forms that fits; no zone means UTC; nothing fits gives the
// zero timestamp.
Timestamp ParseDbTime(std::string_view text);

}  // namespace fernlow
