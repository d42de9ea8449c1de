// The folder and space endpoints under /api/folders and /api/spaces. The
// rules live in the folder Service; these methods read requests, check the
// caller's role and write the replies, a service's failure through the
// endpoint's table of failure replies (http/failure_replies.h).
// Thread-safe: holds a reference to the thread-safe service only.
#pragma once

#include "folder/service.h"
#include "http/message.h"

namespace fernlow::folder {

class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  http::Response List(http::Request& req);
  http::Response Create(http::Request& req);
  http::Response GetTree(http::Request& req);
  http::Response Update(http::Request& req);
  http::Response Delete(http::Request& req);
  http::Response ListSpaces(http::Request& req);
  http::Response CreateSpace(http::Request& req);
  http::Response UpdateSpace(http::Request& req);
  http::Response DeleteSpace(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::folder
