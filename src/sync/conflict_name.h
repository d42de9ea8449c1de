// The name of a conflict copy: the copy an upload makes beside a file that
// changed since the client's copy was based on it. Pure function;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace fernlow::sync {

// "<stem> (conflict - <user> - YYYY-MM-DD hh:mm:ss)<ext>", the time in the
// server's local zone; the extension starts at the name's last ".". Copy
// number n from 2 on tells apart copies made within the same second:
// "<stem> (conflict - <user> - <time>) (n)<ext>".
std::string GenerateConflictName(std::string_view name, std::string_view userName, const Timestamp& when, int copy = 1);

}  // namespace fernlow::sync
