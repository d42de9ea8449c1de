#include "base/base64.h"

#include <openssl/evp.h>

#include <string>

namespace fernlow {

namespace {

// The 6-bit value of a character of the alphabet, -1 for any other.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Pieces handed to OpenSSL at once: whole groups (3 bytes, 4 characters).
constexpr size_t kPieceBytes = size_t{3} << 20;
constexpr size_t kPieceText = kPieceBytes / 3 * 4;

Error IllegalAt(size_t offset) { return InvalidError("illegal base64 data at input byte " + std::to_string(offset)); }

// How many "=" close the text, once every character is known to be in its
// place; the first byte at fault otherwise.
Result<size_t> CheckedPadding(std::string_view text) {
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t symbols = text.size() - padding;
  for (size_t i = 0; i < symbols; ++i) {
    if (SextetOf(text[i]) < 0) return Fail(IllegalAt(i));
  }
  if (text.size() % 4 != 0) return Fail(IllegalAt(text.size()));
  // The character before the padding carries 4 (one byte left) or 2 (two
  // bytes left) bits past the content; a canonical text leaves them zero.
  if (padding > 0) {
    const int unused = padding == 2 ? 0x0f : 0x03;
    if ((SextetOf(text[symbols - 1]) & unused) != 0) return Fail(IllegalAt(symbols - 1));
  }
  return padding;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  size_t written = 0;
  // OpenSSL counts in int: the bytes go through in whole groups of three,
  // a bounded piece at a time.
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    std::string_view piece = bytes.substr(at, kPieceBytes);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(piece.data()),
                                                   static_cast<int>(piece.size())));
  }
  out.resize(written);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto padding = CheckedPadding(text);
  if (!padding) return Fail(padding.error());
  std::string out(text.size() / 4 * 3, '\0');
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kPieceText) {
    std::string_view piece = text.substr(at, kPieceText);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    if (n < 0) return Fail(IllegalAt(at));  // not reached: the text was checked
    written += static_cast<size_t>(n);
  }
  // OpenSSL's block decoder turns the padding into zero bytes.
  out.resize(written - *padding);
  return out;
}

}  // namespace fernlow
