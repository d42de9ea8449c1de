// The server log: standard error, each line prefixed with the local date and
// time ("2025/01/31 09:15:02 "). Lines are written with one write call so that
// concurrent writers never interleave within a line. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace fernlow {

// "2025/01/31 09:15:02" for now, in the local zone.
std::string LogClock();

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1, running no clean-up.
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace fernlow
