#include "base/log.h"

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

namespace {
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void logLine(std::string_view message) {
  std::string line = logClock();
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace fernlow
