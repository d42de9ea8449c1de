// EndpointCall: the common shape of a HandlerCall (support/handler_call.h)
// for the account, group and share endpoints: the caller, a client
// address, the {id} and {memberID} path parameters, and the method and
// route that a failure's log line names. CallEndpoint runs it through
// CallHandler; ExpectReplyAndLine also pins what it logs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.h"
#include "support/handler_call.h"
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
  HandlerCall full{
      .user = call.user, .query = call.query, .body = call.body, .method = call.method, .route = call.route};
  if (!call.id.empty()) full.params["id"] = call.id;
  if (!call.memberID.empty()) full.params["memberID"] = call.memberID;
  full.context["client_ip"] = call.ip;
  return CallHandler(handler, endpoint, full);
}

// The call answers `status` with `body` and logs exactly `line`.
template <typename H>
void ExpectReplyAndLine(H& handler, Endpoint<H> endpoint, const EndpointCall& call, int status, const std::string& body,
                        const std::string& line) {
  SCOPED_TRACE(call.method + " " + call.route);
  http::Response r;
  std::vector<std::string> log = LogLinesOf([&] { r = CallEndpoint(handler, endpoint, call); });
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(log, std::vector<std::string>{line});
}

}  // namespace fernlow::testing
