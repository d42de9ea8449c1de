#include "http/json_body.h"

#include "http/reply.h"

namespace fernlow::http {

std::optional<Response> decodeJsonBody(Request& req, JsonFields& fields, std::string_view invalidMessage) {
  auto body = req.readBody();
  if (!body) {
    if (body.error().IsTooLarge()) return errorJson(413, "request body too large");
    return errorJson(400, invalidMessage);
  }
  if (!fields.decodeBody(*body)) return errorJson(400, invalidMessage);
  return std::nullopt;
}

}  // namespace fernlow::http
