/*
 * Builds the whole line, clock reading, message and newline, in memory and passes it to WriteAll
 * once; FatalLine logs the same way before ending the process.
 */
#include "base/log.h"

#include "base/file_io.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace fernlow {

std::string LogClock() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  std::string line = LogClock();
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  // The space added above keeps back() valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  // Nowhere to report a failure of the log itself.
  (void)WriteAll(STDERR_FILENO, line, "stderr");
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace fernlow
