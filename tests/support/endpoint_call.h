// EndpointCall: one request to a handler method, handed over as the router
// and the checks in front of it would: the caller and the client address in
// the context, the path parameters, query and body, and the method and
// route that a failure's log line names. CallEndpoint runs it;
// ExpectReplyAndLine also pins what it logs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_source.h"
#include "http/message.h"
#include "support/log_lines.h"

namespace fernlow::testing {

struct EndpointCall {
  std::string user;      // empty: no caller
  std::string id;        // the {id} path parameter
  std::string memberID;  // the {memberID} path parameter
  std::string query;
  std::string body;
  std::string ip = "203.0.113.7";
  std::string method = "GET";
  std::string route;  // as the router records it
};

template <typename H>
using Endpoint = http::Response (H::*)(http::Request&);

template <typename H>
http::Response CallEndpoint(H& handler, Endpoint<H> endpoint, const EndpointCall& call) {
  StringByteSource source(call.body);
  http::Request req;
  req.body = &source;
  req.method = call.method;
  req.route = call.route;
  req.rawQuery = call.query;
  if (!call.id.empty()) req.params["id"] = call.id;
  if (!call.memberID.empty()) req.params["memberID"] = call.memberID;
  req.context["user_id"] = call.user;
  req.context["client_ip"] = call.ip;
  return (handler.*endpoint)(req);
}

// The call answers `status` with `body` and logs exactly `line`.
template <typename H>
void ExpectReplyAndLine(H& handler, Endpoint<H> endpoint, const EndpointCall& call, int status,
                        const std::string& body, const std::string& line) {
  SCOPED_TRACE(call.method + " " + call.route);
  http::Response r;
  std::vector<std::string> log = LogLinesOf([&] { r = CallEndpoint(handler, endpoint, call); });
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(log, std::vector<std::string>{line});
}

}  // namespace fernlow::testing
