// One-time login codes: six decimal digits drawn from the operating system's
// secure random source, kept in storage only as their SHA-256 digest and
// valid for five minutes from their creation. Free functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fernlow::auth {

// Digits in a login code.
inline constexpr size_t kLoginCodeLength = 6;
// How long a login code stays valid after it was made.
inline constexpr std::chrono::seconds kLoginCodeLifetime{300};

// `length` decimal digits, each uniform over 0-9 (leading zeros belong to
// the code). A failure of the random source is returned as an error.
Result<std::string> GenerateRandomCode(size_t length = kLoginCodeLength);

// The form a code is stored and compared in: the lower-case hexadecimal
// SHA-256 digest of the code's characters exactly as given (not trimmed).
std::string LoginCodeDigest(std::string_view code);

}  // namespace fernlow::auth
