// The delta endpoints under /api/sync/delta: block signatures of a stored
// content (for clients that send rsync-style deltas), the line operations
// that turn a stored text into a client's text, the storing of a text built
// from a stored one by such operations, and the choice of a transfer
// method for a file.
//
// Texts are bounded (kMaxTextDeltaBytes on either side): a line diff holds
// both texts in memory, and larger files go by block or chunk deltas.
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "http/message.h"
#include "storage/storage_backend.h"
#include "sync/service.h"

namespace fernlow::sync {

inline constexpr size_t kMaxTextDeltaBytes = 8u << 20;

class DeltaHandler {
 public:
  DeltaHandler(Service& service, storage::StorageBackend& storage) : service_(service), storage_(storage) {}

  // POST /api/sync/delta/signature
  http::Response DeltaSignature(http::Request& req);
  // POST /api/sync/delta/text
  http::Response TextDelta(http::Request& req);
  // POST /api/sync/delta/text/apply
  http::Response TextDeltaApply(http::Request& req);
  // POST /api/sync/delta/strategy
  http::Response DeltaStrategy(http::Request& req);

 private:
  // The stored text `hash`, read whole: the reply to send instead when it
  // cannot be opened (404), read (500) or is too large for a text delta
  // (413).
  std::expected<std::string, http::Response> ReadOldText(const std::string& hash);

  Service& service_;
  storage::StorageBackend& storage_;
};

}  // namespace fernlow::sync
