// Reading a JSON request body into a request record: the body is read whole
// (bounded), its first JSON value decoded with the field rules of JsonFields.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "http/message.h"

namespace fernlow::http {

// Empty on success; otherwise the reply to send: 413 {"error":"request body
// too large"} past the bound, else 400 {"error":"<invalidMessage>"}.
std::optional<Response> DecodeJsonBody(Request& req, JsonFields& fields,
                                       std::string_view invalidMessage = "invalid request body");

}  // namespace fernlow::http
