// The file endpoints under /api/files: list a folder's files, read a file's
// content or an earlier version's, list its versions, rename it. The rules
// live in the file Service; these methods read requests, check the caller's
// role on the file's folder (any role to read, editor to rename) and write
// the replies.
//
// Contents are served under the media type of the file's name, so they are
// sent with nosniff and a sandboxing Content-Security-Policy: an uploaded
// HTML or SVG file opened in a browser runs as an opaque origin, never as
// the server's own pages with the viewer's credentials. They come as
// attachments under the file's current name, with their length, entity
// tag and ranges (http::ServeContent); HEAD reaches the same methods.
//
// Thread-safe: holds a reference to the thread-safe service only.
#pragma once

#include "file/service.h"
#include "http/message.h"

namespace fernlow::file {

class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // GET /api/files?folder_id=…
  http::Response List(http::Request& req);
  // PUT /api/files/{id}: a rename.
  http::Response Update(http::Request& req);
  // GET /api/files/{id}/content
  http::Response GetContent(http::Request& req);
  // GET /api/files/{id}/versions
  http::Response ListVersions(http::Request& req);
  // GET /api/files/{id}/versions/{version}/content
  http::Response GetVersionContent(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::file
