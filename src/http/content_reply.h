// The reply to a GET or HEAD of a stored content, for the download
// endpoints. The content is named by its hash, which is also its entity
// tag ("<hash>" in quotes, strong: a content never changes under its
// hash), and every reply carries only what it needs of it:
//
//   If-None-Match naming the tag        304 with the ETag, no body
//   HEAD                                200's head, no body (Range ignored)
//   one satisfiable range               206, Content-Range bytes a-b/size
//   one range that selects no byte      416, Content-Range bytes */size,
//                                       {"error":"range not satisfiable"}
//   otherwise (no Range, several        200 with the whole content
//   ranges, a malformed Range, an
//   If-Range of another validator)
//
// 200 and 206 (and HEAD) carry Content-Length, ETag and Accept-Ranges
// bytes besides the endpoint's own header fields, and stream the bytes from
// the reader: a range is read from the store as a range, never by reading
// what comes before it. None of these replies is ever compressed: their
// lengths, ranges and tag are those of the stored bytes.
//
// Thread-safety: a pure function of its arguments; the reader is used by
// the calling thread only.
#pragma once

#include <string_view>

#include "base/content_reader.h"
#include "base/result.h"
#include "http/message.h"

namespace fernlow::http {

// `fields` are the endpoint's own header fields of a 200 or 206 (and of a
// HEAD): Content-Type and whatever else it sends with the content. Errors:
// the reader's, unchanged, for the endpoint's failure table; nothing is
// replied then.
Result<Response> ServeContent(const Request& req, ContentReader& content, std::string_view hash, const Headers& fields);

}  // namespace fernlow::http
