#include "http/reply.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace fernlow::http {

Response jsonReply(const boost::json::value& value, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = writeJson(value);
  r.body.push_back('\n');
  return r;
}

Response literalReply(int status, std::string_view contentType, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", contentType);
  r.body.assign(body);
  return r;
}

Response errorReply(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body.reserve(body.size() + 1);
  r.body.append(body).push_back('\n');
  return r;
}

Response errorJson(int status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  return errorReply(status, writeJson(o));
}

}  // namespace fernlow::http
