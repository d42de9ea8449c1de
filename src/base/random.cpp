#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace fernlow {

Result<std::string> SecureRandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(InternalError(std::string("crypto/rand: ") + reason));
  }
  return bytes;
}

}  // namespace fernlow
