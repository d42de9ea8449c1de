// The e-mail address texts of the sign-in endpoints: how an address is
// normalised, and which texts are taken as an address at all. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernlow::auth {

// The longest address accepted, in bytes: the most a mail path can carry.
inline constexpr size_t kMaxEmailBytes = 254;

// Lower-cased (Unicode), then stripped of surrounding white space.
std::string NormalizeEmail(std::string_view email);

// At most kMaxEmailBytes and free of control characters (C0, DEL, C1) and
// of the Unicode line and paragraph separators. An address is written to
// the server log and into mail headers, where a line break in it would
// start a line of the sender's choosing.
bool IsSafeEmailText(std::string_view email);

// An at sign that is not the first character, and a "." after it; nothing
// else about the address is examined.
bool LooksLikeEmail(std::string_view email);

}  // namespace fernlow::auth
