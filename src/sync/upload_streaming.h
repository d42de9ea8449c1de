// What the chunk endpoint tells about a chunked upload in progress, so that
// other clients can follow it live: it begins, each chunk arrives, it ends.
// The streaming manager implements it; without one nothing is announced.
#pragma once

#include <cstdint>
#include <string_view>

namespace fernlow::sync {

class UploadStreaming {
 public:
  virtual ~UploadStreaming() = default;
  virtual void StartStreaming(std::string_view uploadID, std::string_view path, std::string_view folderID,
                              std::string_view userID, int totalChunks, int64_t chunkSize, int64_t totalSize) = 0;
  virtual void ChunkAvailable(std::string_view uploadID, int chunkIndex) = 0;
  virtual void StopStreaming(std::string_view uploadID) = 0;
};

}  // namespace fernlow::sync
