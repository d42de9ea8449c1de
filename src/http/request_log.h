// The request log: one line per request on standard output, written when the
// reply is finished. Secrets a client may put into a URL never reach it.
// Thread-safe (one write call per line).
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
// coloured when `colour` is set, the URI as RedactSecrets leaves it. No
// date prefix and no line feed.
std::string FormatRequestLog(const RequestLogEntry& e, bool colour);

// The request URI with the value of every query parameter that carries a
// secret replaced by "REDACTED": `ticket` (a WebSocket ticket), whose name
// is compared after percent-decoding, as the handlers read it
// ("/api/sync/ws?ticket=REDACTED&device_id=phone").
std::string RedactSecrets(std::string_view uri);

// Prefixes the date and time and writes the line to standard output.
void WriteRequestLog(const RequestLogEntry& e);

}  // namespace fernlow::http
