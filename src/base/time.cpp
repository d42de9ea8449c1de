#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace fernlow {

namespace {

namespace chr = std::chrono;

constexpr int64_t kSecondsPerDay = 86400;

// Floor division, so that instants before 1970 land on the right day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The zone offset in effect at the instant in the process's local zone
// (TZ, else /etc/localtime). 0 when the C library cannot tell.
int32_t LocalOffsetAt(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The wall-clock reading of t in its own offset.
CivilTime CivilOf(const Timestamp& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secOfDay = local - days * kSecondsPerDay;
  chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  return CivilTime{
      static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()),
      static_cast<unsigned>(secOfDay / 3600),
      static_cast<unsigned>(secOfDay / 60 % 60),
      static_cast<unsigned>(secOfDay % 60),
  };
}

void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  out.append(buf, static_cast<size_t>(n));
}

// "2025-03-01" + sep + "14:03:07" + ".5" (fraction trimmed, none when zero).
void AppendDateTime(std::string& out, const Timestamp& t, char sep) {
  CivilTime c = CivilOf(t);
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back(sep);
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (t.nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
}

// "+02:00" / "-05:30". Whole minutes only: an offset with seconds (old local
// mean times) is cut toward zero, and the sign follows the minutes, so -30 s
// reads "+00:00".
void AppendOffset(std::string& out, int32_t offsetSeconds) {
  int32_t minutes = offsetSeconds / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

// A cursor over the text being parsed; every reader consumes on success only.
struct Scanner {
  std::string_view rest;

  bool AtEnd() const { return rest.empty(); }

  bool Literal(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }

  // Exactly `width` decimal digits.
  std::optional<int> Digits(size_t width) {
    if (rest.size() < width) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = rest[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    rest.remove_prefix(width);
    return v;
  }

  // An optional ".d…d" of one to nine digits, as nanoseconds. A dot that is
  // not followed by a digit is left alone (and then fails the form).
  std::optional<int32_t> OptionalFraction() {
    if (rest.size() < 2 || rest[0] != '.' || rest[1] < '0' || rest[1] > '9') return 0;
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    size_t count = n - 1;
    if (count > 9) return std::nullopt;
    int32_t nanos = 0;
    for (size_t i = 1; i < n; ++i) nanos = nanos * 10 + (rest[i] - '0');
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    rest.remove_prefix(n);
    return nanos;
  }
};

// One of the nine accepted layouts, described by its parts.
struct Layout {
  char separator;  // ' ' or 'T'; unused when the time is absent
  int timeParts;   // 0 (date only), 2 (hh:mm) or 3 (hh:mm:ss)
  bool fraction;   // an optional fraction may follow the seconds
  bool offset;     // a mandatory ±hh:mm follows
};

constexpr Layout kLayouts[] = {
    {' ', 3, true, true},   {'T', 3, true, true},    // 2006-01-02 15:04:05.999999999-07:00
    {' ', 3, true, false},  {'T', 3, true, false},   // 2006-01-02 15:04:05.999999999
    {' ', 3, false, false}, {'T', 3, false, false},  // 2006-01-02 15:04:05
    {' ', 2, false, false}, {'T', 2, false, false},  // 2006-01-02 15:04
    {' ', 0, false, false},                          // 2006-01-02
};

std::optional<Timestamp> ParseLayout(std::string_view text, const Layout& layout) {
  Scanner s{text};
  auto year = s.Digits(4);
  if (!year || !s.Literal('-')) return std::nullopt;
  auto month = s.Digits(2);
  if (!month || !s.Literal('-')) return std::nullopt;
  auto day = s.Digits(2);
  if (!day) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
  if (layout.timeParts > 0) {
    if (!s.Literal(layout.separator)) return std::nullopt;
    auto h = s.Digits(2);
    if (!h || !s.Literal(':')) return std::nullopt;
    auto m = s.Digits(2);
    if (!m) return std::nullopt;
    hour = *h;
    minute = *m;
    if (layout.timeParts == 3) {
      if (!s.Literal(':')) return std::nullopt;
      auto sec = s.Digits(2);
      if (!sec) return std::nullopt;
      second = *sec;
      if (layout.fraction) {
        auto f = s.OptionalFraction();
        if (!f) return std::nullopt;
        nanos = *f;
      }
    }
    if (layout.offset) {
      int sign = 0;
      if (s.Literal('+')) {
        sign = 1;
      } else if (s.Literal('-')) {
        sign = -1;
      } else {
        return std::nullopt;
      }
      auto oh = s.Digits(2);
      if (!oh || !s.Literal(':')) return std::nullopt;
      auto om = s.Digits(2);
      // Offsets of 24 hours or 60 minutes are written by some tools; anything
      // beyond is not an offset.
      if (!om || *oh > 24 || *om > 60) return std::nullopt;
      offset = sign * (*oh * 3600 + *om * 60);
    }
  }
  if (!s.AtEnd()) return std::nullopt;

  chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                          chr::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  int64_t wall = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Timestamp{wall - offset, nanos, offset};
}

}  // namespace

Timestamp Timestamp::Now() {
  auto since = chr::system_clock::now().time_since_epoch();
  auto ns = chr::duration_cast<chr::nanoseconds>(since).count();
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  auto nanos = static_cast<int32_t>(ns - secs * 1'000'000'000);
  return Timestamp{secs, nanos, LocalOffsetAt(secs)};
}

Timestamp Timestamp::ToLocal() const { return Timestamp{unixSeconds, nanos, LocalOffsetAt(unixSeconds)}; }

std::string FormatRfc3339(const Timestamp& t) {
  std::string out;
  out.reserve(35);
  AppendDateTime(out, t, 'T');
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.offsetSeconds);
  }
  return out;
}

std::string FormatDbTime(const Timestamp& t) {
  std::string out;
  out.reserve(35);
  AppendDateTime(out, t, ' ');
  AppendOffset(out, t.offsetSeconds);
  return out;
}

Timestamp ParseDbTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  for (const Layout& layout : kLayouts) {
    if (auto t = ParseLayout(text, layout)) return *t;
  }
  return Timestamp{};
}

}  // namespace fernlow
