// Sending a whole content from a local file to one object of the bucket.
// Up to a threshold it goes as one PUT whose payload hash is the content
// hash, so an object store that checks payloads (AWS does) refuses bytes
// that do not match their name. Above it, as a multipart upload: the parts
// are read from the file at their offsets and several are in flight at once
// on one lane; a multipart upload that fails is aborted so that the store
// drops the parts it holds. Nothing of the content is held in memory beyond
// libcurl's send buffers.
//
// Thread-safety: the function may run on any number of threads at once,
// each with its own file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/s3_client.h"

namespace fernlow::storage {

struct UploadPlan {
  // Contents larger than this go up in parts.
  int64_t multipartThreshold = int64_t{64} << 20;
  // Bytes of each part but the last. AWS wants at least 5 MiB and at most
  // 10,000 parts; a part size too small for that count is raised.
  int64_t partSize = int64_t{16} << 20;
  int partsInFlight = 4;
};

// Sends `content` (the whole file, of SHA-256 `sha256Hex`) to `key`.
// Errors: ReplyError for a refused request, the transport's text for a
// failed one, "read body: ..." when the file cannot be read.
Status UploadFile(S3Client& client, const std::string& key, FileRange content, std::string_view sha256Hex,
                  const UploadPlan& plan);

}  // namespace fernlow::storage
