/*
 * Fills in the Response values that handlers return. JSON values are serialised and then take the
 * same path as ready-made JSON text, which adds the content type and the final line feed, while
 * JSON errors go through the plain error form. A streamed body is wrapped first, so that the reply
 * never learns its length.
 */
#include "http/reply.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace fernlow::http {

namespace {

// A stream whose length stays unannounced, whatever the inner one knows.
class UnsizedSource : public ByteSource {
 public:
  explicit UnsizedSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buffer, size_t size) override { return inner_->Read(buffer, size); }
  // Passed on so that the server can still take bytes that are at hand without going to a worker
  // thread.
  std::optional<Result<size_t>> ReadIfReady(char* buffer, size_t size) override {
    return inner_->ReadIfReady(buffer, size);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
};

}  // namespace

Response JsonReply(const boost::json::value& value, int status) { return JsonTextReply(WriteJson(value), status); }

Response JsonTextReply(std::string json, int status) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Response ListTextReply(std::string json) {
  // Only the exact text counts as an empty listing: "null" followed by a line feed would go out
  // unchanged.
  if (json == "null") return LiteralReply(200, "application/json", "[]");
  return JsonTextReply(std::move(json));
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

Response LiteralReply(int status, std::string_view contentType, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", contentType);
  r.body.assign(body);
  return r;
}

Response StreamReply(std::string_view contentType, std::unique_ptr<ByteSource> content) {
  Response r;
  r.headers.Set("Content-Type", contentType);
  r.stream = std::make_shared<UnsizedSource>(std::move(content));
  return r;
}

Response ErrorReply(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.reserve(body.size() + 1);
  r.body.append(body).push_back('\n');
  return r;
}

Response ErrorJson(int status, std::string_view message) {
  // Going through the JSON writer escapes quotes and control characters in the message, so the
  // body stays valid JSON.
  boost::json::object o;
  o["error"] = message;
  return ErrorReply(status, WriteJson(o));
}

}  // namespace fernlow::http
