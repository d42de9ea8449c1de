#include "auth/login_code.h"

#include "base/hex.h"
#include "base/random.h"

namespace fernlow::auth {

Result<std::string> GenerateRandomCode(size_t length) {
  std::string code;
  code.reserve(length);
  while (code.size() < length) {
    auto pool = SecureRandomBytes(16);
    if (!pool) return Fail(std::move(pool.error()));
    for (char c : *pool) {
      auto b = static_cast<unsigned char>(c);
      // 250 is the largest multiple of 10 within a byte; dropping the six
      // values above it keeps every digit equally likely.
      if (b >= 250) continue;
      code.push_back(static_cast<char>('0' + b % 10));
      if (code.size() == length) break;
    }
  }
  return code;
}

std::string LoginCodeDigest(std::string_view code) { return Sha256Hex(code); }

}  // namespace fernlow::auth
