// Test support for endpoints in process: one call of a handler method as
// a signed-in user, with the request the router and the middlewares would
// hand over (path parameters, query, body, the caller in the context).
// Single-threaded: a call runs on the test's thread and returns the reply;
// a failure is the reply's status and body, as the handler made them.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/byte_source.h"
#include "http/message.h"

namespace fernlow::testing {

struct HandlerCall {
  using Values = std::map<std::string, std::string, std::less<>>;

  std::string user;   // context "user_id"
  Values params;      // path parameters, decoded
  std::string query;  // after "?", undecoded
  std::string body;
  Values context;  // other middleware values ("client_ip")
  std::string method;
  std::string route;  // as the router records it, for a failure's log line
  Values headers;
};

template <typename H>
http::Response CallHandler(H& handler, http::Response (H::*endpoint)(http::Request&), const HandlerCall& call) {
  StringByteSource source(call.body);
  http::Request req;
  req.method = call.method;
  req.route = call.route;
  req.path = call.route;
  for (const auto& [name, value] : call.headers) req.headers.Set(name, value);
  req.rawQuery = call.query;
  req.params = call.params;
  req.context = call.context;
  req.context["user_id"] = call.user;
  req.body = &source;
  return (handler.*endpoint)(req);
}

}  // namespace fernlow::testing
