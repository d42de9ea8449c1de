// The request log: one line per request on standard output, written when the
// reply is finished. Thread-safe (one write call per line).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fernlow::http {

struct RequestLogEntry {
  std::string method;
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string uri;
  std::string protocol;  // "HTTP/1.1"
  std::string peer;      // as the connection gives it
  int status = 0;
  uint64_t bytes = 0;
  std::chrono::nanoseconds elapsed{};
};

// `"GET http://host/uri HTTP/1.1" from 1.2.3.4:5 - 200 52B in 1.234ms`,
// coloured when `colour` is set. No date prefix and no line feed.
std::string FormatRequestLog(const RequestLogEntry& e, bool colour);

// Prefixes the date and time and writes the line to standard output.
void WriteRequestLog(const RequestLogEntry& e);

}  // namespace fernlow::http
