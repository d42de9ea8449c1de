// The request log's line, and the secrets it never shows: a WebSocket
// ticket in the query is written as "ticket=REDACTED" however its name is
// spelled, and nothing else of the URI changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/request_log.h"

namespace fernlow::http {
namespace {

TEST(RequestLogTest, TicketValuesAreRedacted) {
  struct Case {
    std::string uri, logged;
  };
  const Case cases[] = {
      {"/api/sync/ws", "/api/sync/ws"},
      {"/api/sync/ws?device_id=phone", "/api/sync/ws?device_id=phone"},
      {"/api/sync/ws?ticket=abc-DEF_123", "/api/sync/ws?ticket=REDACTED"},
      {"/api/sync/ws?device_id=p&ticket=abc&x=1", "/api/sync/ws?device_id=p&ticket=REDACTED&x=1"},
      {"/api/sync/ws?ticket=a&ticket=b", "/api/sync/ws?ticket=REDACTED&ticket=REDACTED"},
      // Spelled so that it still reads as "ticket" once decoded.
      {"/api/sync/ws?tick%65t=abc", "/api/sync/ws?tick%65t=REDACTED"},
      {"/api/sync/ws?%74icket=abc&%zz", "/api/sync/ws?%74icket=REDACTED&%zz"},
      {"/x?ticket=", "/x?ticket=REDACTED"},
      {"/x?ticket", "/x?ticket"},
      {"/x?tickets=abc&myticket=def", "/x?tickets=abc&myticket=def"},
      {"/x?a=ticket=abc", "/x?a=ticket=abc"},
      {"/x?", "/x?"},
      {"/x?&&", "/x?&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.uri), c.logged) << c.uri;
}

TEST(RequestLogTest, LineCarriesTheRedactedUri) {
  RequestLogEntry entry{"GET",       "http", "h", "/api/sync/ws?ticket=SECRET",   "HTTP/1.1",
                        "1.2.3.4:5", 101,    0,   std::chrono::microseconds(1500)};
  EXPECT_EQ(FormatRequestLog(entry, false),
            "\"GET http://h/api/sync/ws?ticket=REDACTED HTTP/1.1\" from 1.2.3.4:5 - 101 0B in 1.5ms");
}

}  // namespace
}  // namespace fernlow::http
