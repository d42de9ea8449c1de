// The two reply shapes every endpoint uses: a JSON reply written by the one
// JSON writer, and an error reply (plain text, nosniff, line feed appended).
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "http/message.h"

namespace fernlow::http {

// Content-Type application/json; the writer's text plus a line feed.
Response JsonReply(const boost::json::value& value, int status = 200);

// The same for a JSON text already written (by WriteJson or a writer of
// its own): Content-Type application/json, the text plus a line feed.
Response JsonTextReply(std::string json, int status = 200);

// A listing's text, as model::WriteJsonList writes it: an empty one
// ("null") goes out as the literal [] with no line feed, any other as
// JsonTextReply. For the endpoints whose empty listing is [] rather than
// null.
Response ListTextReply(std::string json);

// Status 204 with no body.
Response NoContent();

// A literal body under a content type, exactly as given (no line feed).
Response LiteralReply(int status, std::string_view contentType, std::string_view body);

// Status 200 with the body streamed from `content` under a content type,
// its length left unannounced (the reply goes out chunked), for a body
// written as it is sent. Stored contents go through ServeContent
// (http/content_reply.h) instead, with their length.
Response StreamReply(std::string_view contentType, std::unique_ptr<ByteSource> content);

// Error reply: the body followed by a line feed, text/plain; charset=utf-8,
// X-Content-Type-Options nosniff.
Response ErrorReply(int status, std::string_view body);

// Error reply whose body is {"error":"<message>"}.
Response ErrorJson(int status, std::string_view message);

}  // namespace fernlow::http
