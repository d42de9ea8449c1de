// Bytes from the operating system's secure random source, through OpenSSL,
// for secrets: login codes, tickets. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace fernlow {

// `n` random bytes. Errors: Internal "crypto/rand: <reason>" when the
// source fails.
Result<std::string> SecureRandomBytes(size_t n);

}  // namespace fernlow
