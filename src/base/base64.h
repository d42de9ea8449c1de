// Base64 in the standard alphabet of RFC 4648 (A-Z a-z 0-9 + /) with "="
// padding, the form in which JSON bodies carry small binary contents.
// OpenSSL does the transform; this layer adds the strictness its decoder
// lacks, so that one content has exactly one accepted text.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace fernlow {

// The padded text of the bytes, without line breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes of a padded text. Refused with Invalid "illegal base64 data at
// input byte N" (N the first byte at fault, or the length when the text
// stops short of a whole group): any character outside the alphabet
// (white space and line breaks included), a length that is not a multiple
// of four, "=" anywhere but as the last one or two characters, and set
// bits beyond the last byte in the character before the padding.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace fernlow
