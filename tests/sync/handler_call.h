// Test support for the sync endpoints in process: one call of a handler
// method as a signed-in user, with a JSON body and path parameters, the
// way the router and the token check hand a request over.
#pragma once

#include <map>
#include <string>

#include "base/byte_source.h"
#include "http/message.h"

namespace fernlow::sync::testing {

template <typename H>
http::Response CallAs(H& handler, http::Response (H::*endpoint)(http::Request&), const std::string& userID,
                      std::string body, const std::map<std::string, std::string>& params = {}) {
  StringByteSource source(std::move(body));
  http::Request req;
  req.method = "POST";
  req.body = &source;
  req.params.insert(params.begin(), params.end());
  req.context["user_id"] = userID;
  return (handler.*endpoint)(req);
}

}  // namespace fernlow::sync::testing
