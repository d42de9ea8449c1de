/*
 * Turns one finished request into a line of text and writes it to standard output. WriteRequestLog
 * assembles the clock, the formatted entry and the line feed before its single WriteAll call,
 * whose result it drops, so a failed write never affects the request.
 */
#include "http/request_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/duration.h"
#include "base/file_io.h"
#include "base/log.h"

namespace fernlow::http {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31;1m";
constexpr std::string_view kGreen = "\033[32;1m";
constexpr std::string_view kYellow = "\033[33;1m";
constexpr std::string_view kBlue = "\033[34;1m";
constexpr std::string_view kCyan = "\033[36;1m";
constexpr std::string_view kMagenta = "\033[35;1m";

std::string_view StatusColour(int status) {
  if (status < 200) return kBlue;
  if (status < 300) return kGreen;
  if (status < 400) return kCyan;
  if (status < 500) return kYellow;
  return kRed;
}

// Exactly 500 ms is already yellow and exactly 5 s still is; red starts above that.
std::string_view DurationColour(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(500)) return kGreen;
  if (d <= std::chrono::seconds(5)) return kYellow;
  return kRed;
}

}  // namespace

std::string FormatRequestLog(const RequestLogEntry& e, bool colour) {
  // Each painted piece ends in its own reset, so a colour can't run into the plain text after it.
  auto paint = [colour](std::string_view c, std::string_view text) {
    return colour ? fmt::format("{}{}{}", c, text, kReset) : std::string(text);
  };
  std::string request = fmt::format("\"{} {}://{}{} {}\"", e.method, e.scheme, e.host, e.uri, e.protocol);
  // A status of 0, the entry's default, prints as 000.
  return fmt::format("{} from {} - {} {}B in {}", paint(kCyan, request), e.peer,
                     paint(StatusColour(e.status), fmt::format("{:03d}", e.status)), e.bytes,
                     paint(colour ? DurationColour(e.elapsed) : kMagenta, FormatDuration(e.elapsed)));
}

void WriteRequestLog(const RequestLogEntry& e) {
  // Asked once, on the first call, and kept for the life of the process.
  static const bool colour = isatty(STDOUT_FILENO) == 1;
  std::string line = LogClock();
  line.push_back(' ');
  line += FormatRequestLog(e, colour);
  line.push_back('\n');
  (void)WriteAll(STDOUT_FILENO, line, "stdout");
}

}  // namespace fernlow::http
