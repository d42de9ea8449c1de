/*
 * Reduces a typed address to one comparable form and scans its raw UTF-8 bytes for characters that
 * could break a log line or mail header.
 */
#include "auth/email_address.h"

#include "base/text.h"

namespace fernlow::auth {

std::string NormalizeEmail(std::string_view email) { return std::string(TrimSpace(ToLowerUnicode(email))); }

bool IsSafeEmailText(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  for (size_t i = 0; i < email.size(); ++i) {
    auto b = static_cast<unsigned char>(email[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // Zero stands in past the end, so a text ending in C2 or E2 matches no sequence below.
    auto next = i + 1 < email.size() ? static_cast<unsigned char>(email[i + 1]) : 0;
    // U+0080-U+009F are C2 80-C2 9F in UTF-8.
    if (b == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (b == 0xe2 && next == 0x80 && i + 2 < email.size()) {
      auto last = static_cast<unsigned char>(email[i + 2]);
      if (last == 0xa8 || last == 0xa9) return false;
    }
  }
  return true;
}

bool LooksLikeEmail(std::string_view email) {
  auto at = email.find('@');
  // "a@" fails, because the search starts at the end and finds nothing.
  return at != std::string_view::npos && at > 0 && email.find('.', at + 1) != std::string_view::npos;
}

}  // namespace fernlow::auth
