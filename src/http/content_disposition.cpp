/*
 * Builds the header value in one pass over the decoded name that fills two strings in step, an
 * ASCII form and a UTF-8 form, then percent-encodes the second byte by byte.
 */
#include "http/content_disposition.h"

#include "base/utf8.h"

namespace fernlow::http {

namespace {

// attr-char of RFC 5987: the bytes that stand for themselves in filename*.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  std::string ascii, utf8;
  for (size_t i = 0; i < name.size();) {
    DecodedRune r = DecodeRune(name.substr(i));
    i += r.size;
    bool plain = r.rune >= 0x20 && r.rune < 0x7f && r.rune != '"' && r.rune != '\\';
    ascii.push_back(plain ? static_cast<char>(r.rune) : '_');
    // Encoding the decoded rune again, not copying the source bytes, keeps the exact name valid
    // UTF-8 even where the input was not.
    AppendUtf8(utf8, r.rune);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(utf8.size() * 3);
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAttrChar(c)) {
      encoded.push_back(ch);
    } else {
      // "é", bytes C3 A9, becomes %C3%A9 here and a single "_" in the ASCII form.
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xf]);
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace fernlow::http
