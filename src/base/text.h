// Text helpers over UTF-8: Unicode lower case and white-space trimming, as
// the server normalises e-mail addresses. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fernlow {

// Every character mapped to its lower-case form; bytes that are not valid
// UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view text);

// Without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace fernlow
