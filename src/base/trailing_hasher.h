// SHA-256 of a file that is still being written, computed by a thread of its
// own that reads the written bytes back from the page cache. The writer then
// pays only for its writes: on a large upload, hashing inline would make the
// receiving thread do two costly passes over every byte one after the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/result.h"

namespace fernlow {

class TrailingHasher {
 public:
  // Follows the file open at `fd` from offset 0; the descriptor must stay
  // open until Finish() returns or the hasher is destroyed.
  TrailingHasher(int fd, std::string path);
  // Stops and waits for the thread; the hash is then dropped.
  ~TrailingHasher();
  TrailingHasher(const TrailingHasher&) = delete;
  TrailingHasher& operator=(const TrailingHasher&) = delete;

  // Bytes [0, written) are in the file. Cheap: wakes the thread only every
  // so many bytes.
  void Advance(uint64_t written) EXCLUDES(mu_);
  // Waits until all `written` bytes are hashed; answers the content hash,
  // or the error of a read.
  Result<std::string> Finish(uint64_t written) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  int fd_;
  std::string path_;
  Mutex mu_;
  CondVar cv_;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  uint64_t signalled_ = 0;                  // the writer's own: written_ when it last woke the thread
  bool finishing_ GUARDED_BY(mu_) = false;  // no more bytes come
  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;  // the thread has left its loop
  std::optional<Error> error_ GUARDED_BY(mu_);
  Sha256 digest_;  // the thread's alone until done_
  std::thread thread_;
};

}  // namespace fernlow
