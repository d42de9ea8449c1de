/*
 * Reads and decodes a request body in one step and turns a failure of either into a ready reply;
 * only an oversized body gets its own status and text.
 */
#include "http/json_body.h"

#include "http/reply.h"

namespace fernlow::http {

std::optional<Response> DecodeJsonBody(Request& req, JsonFields& fields, std::string_view invalidMessage) {
  auto body = req.ReadBody();
  if (!body) {
    if (body.error().IsTooLarge()) return ErrorJson(413, "request body too large");
    return ErrorJson(400, invalidMessage);
  }
  if (!fields.DecodeBody(*body)) return ErrorJson(400, invalidMessage);
  return std::nullopt;
}

}  // namespace fernlow::http
