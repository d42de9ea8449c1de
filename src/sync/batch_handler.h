// The batch endpoints under /api/sync/batch: many small questions in one
// request. Upload initialisations, file metadata by path, which contents
// the store holds, small contents to fetch, and small files stored with
// their bytes inline. Each item is answered on its own, in the order of the
// request: one item's failure is its result's "error" and the others go
// on, and what earlier items did stays.
//
// Contents travel as Base64 and are bounded (kMaxInlineBytes each), so a
// whole batch stays small in memory; a blob is read no further than one
// byte past the bound, however large it is.
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "http/message.h"
#include "model/actor.h"
#include "model/enums.h"
#include "model/file.h"
#include "sync/service.h"

namespace fernlow::sync {

// The largest content fetched or stored inline, in bytes.
inline constexpr size_t kMaxInlineBytes = 64 << 10;

// A folder permission check whose answers are remembered per folder: one
// request asks about each folder once, however many items name it. Belongs
// to one request (and so to one thread).
class FolderRoleMemo {
 public:
  explicit FolderRoleMemo(std::function<bool(const std::string& folderID)> check) : check_(std::move(check)) {}
  bool Allowed(const std::string& folderID);

 private:
  std::function<bool(const std::string&)> check_;
  std::unordered_map<std::string, bool> answers_;
};

struct InlineUploadItem;

class BatchHandler {
 public:
  explicit BatchHandler(Service& service) : service_(service) {}

  // POST /api/sync/batch/upload-init: 1 to 100 upload initialisations.
  http::Response BatchUploadInit(http::Request& req);
  // POST /api/sync/batch/metadata: up to 500 files by folder and path.
  http::Response BatchMetadata(http::Request& req);
  // POST /api/sync/batch/hash-check: which of 1 to 500 contents are stored.
  http::Response BatchHashCheck(http::Request& req);
  // POST /api/sync/batch/download: 1 to 50 small contents by hash.
  http::Response BatchDownload(http::Request& req);
  // POST /api/sync/batch/inline-upload: 1 to 200 small files with their bytes.
  http::Response BatchInlineUpload(http::Request& req);

 private:
  // The user's check for `role` (a constant of model/enums.h), asked once
  // per folder.
  FolderRoleMemo RoleMemo(std::string userID, model::Role role);
  // One content of a download batch: {"hash","content","size","error"}.
  boost::json::object DownloadItem(const std::string& hash, std::string_view userID);
  // One file of an inline batch: the file written, or the item's error
  // text. Lets go of the item's Base64 text once it is decoded.
  std::expected<model::File, std::string> ProcessInlineUpload(InlineUploadItem& item, const model::Actor& actor);

  Service& service_;
};

}  // namespace fernlow::sync
