#include "http/content_reply.h"

#include <algorithm>
#include <string>
#include <utility>

#include "http/byte_ranges.h"
#include "http/reply.h"

namespace fernlow::http {

namespace {

// The range the reply is to carry, before the content's length is known:
// only a GET's single, well-formed range that no If-Range refuses. Several
// Range fields count as a malformed one.
std::optional<RangeSpec> AskedRange(const Request& req, std::string_view etag) {
  if (req.method != "GET") return std::nullopt;
  auto ranges = req.headers.GetAll("Range");
  if (ranges.size() != 1) return std::nullopt;
  auto spec = ParseRange(ranges.front());
  if (!spec) return std::nullopt;
  if (req.headers.Has("If-Range")) {
    auto validators = req.headers.GetAll("If-Range");
    if (validators.size() != 1 || !IfRangeMatches(validators.front(), etag)) return std::nullopt;
  }
  return spec;
}

bool NotModified(const Request& req, std::string_view etag) {
  auto lists = req.headers.GetAll("If-None-Match");
  return std::any_of(lists.begin(), lists.end(), [&](std::string_view list) { return IfNoneMatchMatches(list, etag); });
}

// The client's copy is current: the tag and nothing else.
Response NotModifiedReply(std::string_view etag) {
  Response r;
  r.status = 304;
  r.verbatim = true;
  r.headers.Set("ETag", etag);
  return r;
}

// The head of a 200 or 206: the endpoint's fields, then the content's.
Response ContentHead(int status, std::string_view etag, const Headers& fields) {
  Response r;
  r.status = status;
  r.verbatim = true;
  for (const auto& [name, value] : fields.Fields()) r.headers.Add(name, value);
  r.headers.Set("ETag", etag);
  r.headers.Set("Accept-Ranges", "bytes");
  return r;
}

}  // namespace

Result<Response> ServeContent(const Request& req, ContentReader& content, std::string_view hash,
                              const Headers& fields) {
  const std::string etag = "\"" + std::string(hash) + "\"";
  const bool head = req.method == "HEAD";
  const bool notModified = NotModified(req, etag);
  const std::optional<RangeSpec> asked = AskedRange(req, etag);

  // A plain GET reads the content whole at once: its length comes with
  // the stream, and the store is asked once.
  if (!head && !notModified && !asked) {
    auto all = content.ReadAll();
    if (!all) return Fail(std::move(all.error()));
    Response r = ContentHead(200, etag, fields);
    r.stream = std::move(*all);
    return r;
  }

  // Every other reply needs the length first; it also tells that the
  // content is there before a 304 says the client's copy is current.
  auto size = content.Size();
  if (!size) return Fail(std::move(size.error()));
  if (notModified) return NotModifiedReply(etag);
  if (head) {
    Response r = ContentHead(200, etag, fields);
    r.headers.Set("Content-Length", std::to_string(*size));
    return r;
  }
  auto range = SelectRange(*asked, *size);
  if (!range) {
    Response r = ErrorJson(416, "range not satisfiable");
    r.verbatim = true;
    r.headers.Set("Content-Range", "bytes */" + std::to_string(*size));
    return r;
  }
  auto part = content.ReadRange(range->first, range->Length());
  if (!part) return Fail(std::move(part.error()));
  Response r = ContentHead(206, etag, fields);
  r.headers.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                     std::to_string(*size));
  r.stream = std::move(*part);
  return r;
}

}  // namespace fernlow::http
