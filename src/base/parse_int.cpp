#include "base/parse_int.h"

#include <algorithm>
#include <charconv>

namespace fernlow {

std::optional<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // The syntax is settled; from_chars reads the value with its minus sign
  // (so INT64_MIN fits) and reports overflow. It knows no '+'.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace fernlow
