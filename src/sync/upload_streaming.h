// What a chunked upload in progress tells, so that other clients can follow
// it live: its first chunk is claimed, each chunk is in, it ends (completed,
// replaced, cleaned up or expired). The chunk manager tells it; the
// streaming manager implements it. An upload ID is reused when a path is
// uploaded again, so every call names the upload's generation as well, and
// a late call about an earlier generation never touches a later one.
#pragma once

#include <cstdint>
#include <string_view>

namespace fernlow::sync {

class UploadStreaming {
 public:
  virtual ~UploadStreaming() = default;
  virtual void StartStreaming(std::string_view uploadID, uint64_t generation, std::string_view path,
                              std::string_view folderID, std::string_view userID, int totalChunks, int64_t chunkSize,
                              int64_t totalSize) = 0;
  // `senderDevice`: the device the request that delivered the chunk named,
  // empty when it named none.
  virtual void ChunkAvailable(std::string_view uploadID, uint64_t generation, int chunkIndex,
                              std::string_view senderDevice) = 0;
  virtual void StopStreaming(std::string_view uploadID, uint64_t generation) = 0;
};

}  // namespace fernlow::sync
