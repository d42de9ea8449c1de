#include "http/byte_ranges.h"

#include <algorithm>
#include <limits>

#include "http/message.h"

namespace fernlow::http {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a run of digits, 2^64-1 for any larger one.
uint64_t Saturating(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

// Whether the number written `a` is below the one written `b`, exactly,
// however long the runs of digits.
bool Below(std::string_view a, std::string_view b) {
  auto significant = [](std::string_view s) {
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    return s;
  };
  a = significant(a);
  b = significant(b);
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// "first-last", "first-" or "-suffix", nothing around or inside.
std::optional<RangeSpec> ParseSpec(std::string_view spec) {
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {
    if (!IsDigits(last)) return std::nullopt;
    return RangeSpec{.suffix = Saturating(last)};
  }
  if (!IsDigits(first)) return std::nullopt;
  if (last.empty()) return RangeSpec{.first = Saturating(first)};
  if (!IsDigits(last) || Below(last, first)) return std::nullopt;
  return RangeSpec{.first = Saturating(first), .last = Saturating(last)};
}

}  // namespace

std::optional<RangeSpec> ParseRange(std::string_view value) {
  value = TrimBlanks(value);
  auto eq = value.find('=');
  if (eq == std::string_view::npos || !EqualsIgnoreCase(value.substr(0, eq), "bytes")) return std::nullopt;
  // A list: elements between commas, blanks around them, empty ones
  // allowed and skipped.
  std::optional<RangeSpec> only;
  int count = 0;
  for (std::string_view rest = value.substr(eq + 1);;) {
    auto comma = rest.find(',');
    std::string_view element = TrimBlanks(rest.substr(0, comma));
    if (!element.empty()) {
      if (++count > 1) return std::nullopt;
      only = ParseSpec(element);
      if (!only) return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return only;
}

std::optional<ByteRange> SelectRange(const RangeSpec& spec, uint64_t length) {
  if (length == 0) return std::nullopt;
  if (!spec.first) {
    if (spec.suffix == 0) return std::nullopt;
    return ByteRange{length - std::min(spec.suffix, length), length - 1};
  }
  if (*spec.first >= length) return std::nullopt;
  return ByteRange{*spec.first, std::min(spec.last.value_or(kMax), length - 1)};
}

bool IfNoneMatchMatches(std::string_view value, std::string_view etag) {
  value = TrimBlanks(value);
  if (value == "*") return true;
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, where etagc may hold a
  // comma: the list is read tag by tag, never split at commas.
  for (;;) {
    while (!value.empty() && (IsBlank(value.front()) || value.front() == ',')) value.remove_prefix(1);
    if (value.empty()) return false;
    if (value.starts_with("W/")) value.remove_prefix(2);
    if (!value.starts_with('"')) return false;
    auto close = value.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (value.substr(0, close + 1) == etag) return true;
    value.remove_prefix(close + 1);
  }
}

bool IfRangeMatches(std::string_view value, std::string_view etag) { return TrimBlanks(value) == etag; }

}  // namespace fernlow::http
