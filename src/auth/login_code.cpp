#include "auth/login_code.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "base/hex.h"

namespace fernlow::auth {

Result<std::string> GenerateRandomCode(size_t length) {
  std::string code;
  code.reserve(length);
  std::array<unsigned char, 16> pool{};
  while (code.size() < length) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Fail(InternalError(std::string("crypto/rand: ") + reason));
    }
    for (unsigned char b : pool) {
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
