#include "base/duration.h"

#include <array>
#include <cstdint>
#include <optional>

namespace fernlow {
namespace {

// Magnitudes are gathered as unsigned values up to 2^63 so that the most
// negative duration, whose magnitude has no positive counterpart, still reads.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

std::optional<uint64_t> UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

// The input in double quotes for error messages; bytes outside printable
// ASCII are shown as \xHH so that a stray control or invalid UTF-8 byte
// cannot garble a log line.
std::string Quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when the value exceeds 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMagnitudeLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits after a decimal point. Digits beyond what fits keep
// being consumed but no longer add precision, so "0.3333333333333333333h"
// is one third of an hour rather than an error.
struct Fraction {
  uint64_t digits = 0;
  double scale = 1;  // value = digits / scale
};

Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.digits > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    f.digits = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

Error InvalidDuration(std::string_view original) { return InvalidError("time: invalid duration " + Quoted(original)); }

// Writes the fraction digits of v (prec of them) right-aligned before `end`,
// without trailing zeros and without the point when all are zero. Returns the
// new start and the integer part left over.
size_t FormatFraction(char* buf, size_t end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  return end;
}

size_t FormatInt(char* buf, size_t end, uint64_t v) {
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Fail(InvalidDuration(original));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(original));

    const size_t before = s.size();
    std::optional<uint64_t> whole = LeadingInt(s);
    if (!whole) return Fail(InvalidDuration(original));
    const bool hasWhole = s.size() != before;

    Fraction fraction;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t afterPoint = s.size();
      fraction = LeadingFraction(s);
      hasFraction = s.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return Fail(InvalidDuration(original));  // ".s", "-."

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) {
      return Fail(InvalidError("time: missing unit in duration " + Quoted(original)));
    }
    const std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    std::optional<uint64_t> unit = UnitValue(unitText);
    if (!unit) {
      return Fail(InvalidError("time: unknown unit " + Quoted(unitText) + " in duration " + Quoted(original)));
    }

    uint64_t v = *whole;
    if (v > kMagnitudeLimit / *unit) return Fail(InvalidDuration(original));
    v *= *unit;
    if (fraction.digits > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond:
      // the added part is below 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(fraction.digits) * (static_cast<double>(*unit) / fraction.scale));
      if (v > kMagnitudeLimit) return Fail(InvalidDuration(original));
    }
    total += v;
    if (total > kMagnitudeLimit) return Fail(InvalidDuration(original));
  }
  if (negative) {
    // Unsigned negation, then the two's-complement view: 2^63 becomes INT64_MIN.
    return std::chrono::nanoseconds{static_cast<int64_t>(uint64_t{0} - total)};
  }
  if (total > kMagnitudeLimit - 1) return Fail(InvalidDuration(original));
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Longest text: "-2562047h47m16.854775808s", 25 bytes.
  std::array<char, 32> buf{};
  size_t w = buf.size();
  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = uint64_t{0} - u;

  if (u < kSecond) {
    // Below a second the text uses the largest unit that keeps an integer part.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf.data(), w, u, prec);
    w = FormatInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf.data(), w, u, 9);
    // u now counts whole seconds.
    w = FormatInt(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf.data(), w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf.data(), w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace fernlow
