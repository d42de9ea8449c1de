// The HTTP request and reply as handlers see them: plain values with no Asio
// in sight. A handler is a function from request to reply; a middleware wraps
// a handler into another. A request body is pulled on demand from the
// connection (whole and bounded, or as a stream); a reply body is a text or a
// stream that the connection pulls while it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"

namespace fernlow::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  // Replaces every earlier value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

using ByteSource = fernlow::ByteSource;

struct Request {
  std::string method;
  std::string target;    // the request URI as sent: path and query, undecoded
  std::string path;      // the path part of target, undecoded
  std::string rawQuery;  // after "?", undecoded
  std::string version;   // "HTTP/1.1"
  std::string host;
  bool tls = false;
  Headers headers;
  // The peer as "ip:port"; replaced by the forwarded client address when a
  // trusted proxy sends one.
  std::string remoteAddr;
  // The part of the path still to be matched by nested routers.
  std::string routePath;
  // The matched route's pattern with its mount prefixes, as the route
  // table writes it ("/api/files/{id}/content"); empty before routing.
  std::string route;
  // Path parameters of the matched route, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  // Values set by middlewares for the handlers below: "user_id",
  // "user_email", "client_ip".
  std::map<std::string, std::string, std::less<>> context;

  // The body still to be read, and the bound on reading it whole.
  ByteSource* body = nullptr;
  std::optional<uint64_t> contentLength;
  uint64_t maxBodyBytes = 32ull << 20;

  std::string_view Param(std::string_view name) const;
  std::string_view ContextValue(std::string_view key) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The whole body, up to maxBodyBytes; past the bound an error of kind
  // TooLarge and the rest is left unread.
  Result<std::string> ReadBody();
};

// The connection after a handshake request, handed over by the server to
// whoever upgrades it (the WebSocket hub); defined on the Asio side in
// http/server/upgrade.h.
class UpgradedConnection;
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradedConnection>)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is pulled from here instead and `body` is ignored.
  std::shared_ptr<ByteSource> stream;
  // The body goes out as the bytes it is: no layer compresses it. Set on
  // stored contents, whose length, ranges and entity tag name those bytes.
  bool verbatim = false;
  // When set, the server writes no reply: it hands the connection to this
  // function (on an I/O thread) and forgets it.
  UpgradeHandler upgrade;
};

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps `handler` in `middlewares`, the first one outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler handler);

}  // namespace fernlow::http
