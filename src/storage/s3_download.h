// S3Download: an object of the bucket read as a stream, with back-pressure.
// A helper thread runs one GET on a lane that the stream holds until it is
// closed, and copies what arrives into a ring of kBufferBytes; when the ring
// is full the helper waits, the transfer stops moving and the object store
// is held back by TCP, so memory stays bounded however slowly the stream is
// read. The helper keeps fetching while the reader is busy elsewhere (writing
// the last piece to its client), so the two overlap.
//
// Thread-safety: one reader at a time, like every ByteSource; it may move
// between threads from one call to the next. Closing the stream (destroying
// it) stops and joins the helper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_source.h"
#include "base/mutex.h"
#include "base/result.h"
#include "storage/s3_client.h"

namespace fernlow::storage {

class S3Download final : public ByteSource {
 public:
  static constexpr size_t kBufferBytes = 2 << 20;

  // A part of an object: `length` bytes from `offset`, asked for as the
  // explicit range "bytes=<offset>-<offset+length-1>" (never a suffix
  // range, which not every store reads right).
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Sends the GET (of the range, when one is given) and waits for the
  // reply's head. A reply other than 200 (206 for a range) is the error of
  // ReplyError (NotFound for an absent object); a transport failure is an
  // Internal error with libcurl's text; a part (its Content-Range) that
  // does not begin at the range's offset or ends before it is an Internal
  // error too. A part that goes on past the range is read up to its end
  // only.
  static Result<std::unique_ptr<S3Download>> Open(S3Client& client, std::string key,
                                                  std::optional<Range> range = std::nullopt);
  ~S3Download() override;
  S3Download(const S3Download&) = delete;
  S3Download& operator=(const S3Download&) = delete;

  // Waits until the buffer holds `size` bytes, half the ring, or the rest
  // of the object. A failure on the way, or an object that ends short of
  // its announced length, is an error "read object <key>: <reason>" once
  // the bytes before it are read.
  Result<size_t> Read(char* buffer, size_t size) override EXCLUDES(mu_);
  // The object's length, from the reply's Content-Length; a range's length.
  std::optional<uint64_t> Length() const override { return want_ ? want_ : length_; }
  // What Read would give without waiting, when that is as much.
  std::optional<Result<size_t>> ReadIfReady(char* buffer, size_t size) override EXCLUDES(mu_);

 private:
  S3Download(S3Client& client, std::string key, long expected);
  // The helper thread: drives the transfer until it ends or is stopped.
  void Fetch() EXCLUDES(mu_);
  // On the helper thread: copies a piece into the ring, waiting for room.
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  bool Ready(size_t size) const REQUIRES(mu_);
  size_t Take(char* buffer, size_t size) REQUIRES(mu_);
  // How much of `size` a read may take: no more than is left of a range.
  size_t Allowed(size_t size) const REQUIRES(mu_);
  Result<size_t> End() const REQUIRES(mu_);

  const std::string key_;
  const long expected_;  // the status of a reply that carries the bytes: 200, or 206 for a range
  S3Client::Lease lane_;
  CURL* const easy_;
  S3Exchange exchange_;             // the helper's until it publishes outcome_
  std::optional<uint64_t> length_;  // set before Open returns
  std::optional<uint64_t> want_;    // a range's length, set before Open returns

  Mutex mu_;
  CondVar changed_;
  bool headed_ GUARDED_BY(mu_) = false;  // the reply's head (or the transfer's end) has come
  long status_ GUARDED_BY(mu_) = 0;
  std::string part_ GUARDED_BY(mu_);  // a 206's Content-Range
  bool finished_ GUARDED_BY(mu_) = false;
  Result<S3Reply> outcome_ GUARDED_BY(mu_);  // how the transfer ended, once finished_
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<char> ring_ GUARDED_BY(mu_);
  size_t start_ GUARDED_BY(mu_) = 0;  // first unread byte in ring_
  size_t held_ GUARDED_BY(mu_) = 0;   // unread bytes
  uint64_t received_ GUARDED_BY(mu_) = 0;
  uint64_t delivered_ GUARDED_BY(mu_) = 0;  // bytes handed to the reader

  std::thread helper_;  // joined by the destructor
};

}  // namespace fernlow::storage
