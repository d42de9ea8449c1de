#include "base/text.h"

#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace fernlow {

namespace {

// The C.UTF-8 locale, made once, for case mapping of any character.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsSpace(char32_t r) {
  switch (r) {
      // clang-format off
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      // clang-format on
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune == kReplacementChar && r.size == 1) {
      out.push_back(text[i++]);  // not UTF-8: kept as it is
      continue;
    }
    char32_t lower = r.rune < 0x80 ? (r.rune >= 'A' && r.rune <= 'Z' ? r.rune + 32 : r.rune)
                     : loc         ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), loc))
                                   : r.rune;
    AppendUtf8(out, lower);
    i += r.size;
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    DecodedRune r = DecodeRune(text.substr(start));
    if (!IsSpace(r.rune)) break;
    start += r.size;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    DecodedRune r = DecodeRune(text.substr(k, end - k));
    // The character must reach exactly to end. For a space followed by a stray 0x80, k lands on
    // the space, size 1 differs from 2, and trimming stops.
    if (r.size != end - k || !IsSpace(r.rune)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace fernlow
