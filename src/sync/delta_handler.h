// The delta endpoints under /api/sync/delta: block signatures of a stored
// content (for clients that send rsync-style deltas), the line operations
// that turn a stored text into a client's text, the storing of a text built
// from a stored one by such operations, and the choice of a transfer
// method for a file.
//
// Texts are bounded (kMaxTextDeltaBytes of sync/service.h on either side):
// a line diff holds both texts in memory, and larger files go by block or
// chunk deltas.
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <cstddef>
#include <string>

#include "http/message.h"
#include "sync/service.h"

namespace fernlow::sync {

class DeltaHandler {
 public:
  explicit DeltaHandler(Service& service) : service_(service) {}

  // POST /api/sync/delta/signature
  http::Response DeltaSignature(http::Request& req);
  // POST /api/sync/delta/text
  http::Response TextDelta(http::Request& req);
  // POST /api/sync/delta/text/apply
  http::Response TextDeltaApply(http::Request& req);
  // POST /api/sync/delta/strategy
  http::Response DeltaStrategy(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::sync
