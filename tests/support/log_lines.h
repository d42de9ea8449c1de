// LogLinesOf: what a step writes to the server log (standard error), one
// entry a line, without the time prefix ("2025/01/31 09:15:02 ") that every
// line carries. For tests that pin which lines an operation logs, and that
// it logs each failure once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fernlow::testing {

inline std::vector<std::string> LogLinesOf(const std::function<void()>& step) {
  constexpr size_t kClockPrefix = 20;
  ::testing::internal::CaptureStderr();
  step();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    lines.push_back(line.size() > kClockPrefix ? line.substr(kClockPrefix) : line);
    at = end + 1;
  }
  return lines;
}

}  // namespace fernlow::testing
