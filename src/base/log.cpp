#include "base/log.h"

#include "base/file_io.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace fernlow {

std::string logClock() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  std::string line = logClock();
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // Nowhere to report a failure of the log itself.
  (void)writeAll(STDERR_FILENO, line, "stderr");
}

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace fernlow
