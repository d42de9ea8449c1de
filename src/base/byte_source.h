// A source of bytes read in pieces: a request body still arriving on the
// socket, a blob on disk, a stream from object storage, an assembled upload.
// One reader at a time; the owner closes it by destroying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace fernlow {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes; 0 means the end. May block the calling thread.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  // The total length when known in advance (for Content-Length).
  virtual std::optional<uint64_t> Length() const { return std::nullopt; }
  // What Read() would give when that needs no wait on a device or the
  // network (bytes in memory or in the page cache); nothing when Read()
  // must be called from a thread that may block. Lets an event loop serve
  // cached contents itself instead of handing every piece to a worker.
  virtual std::optional<Result<size_t>> ReadIfReady(char* /*buffer*/, size_t /*size*/) { return std::nullopt; }
  // The bytes still to read, handed over whole when the source holds them
  // in memory already (the source is then at its end): a reader that wants
  // them all takes them without a copy. Nothing otherwise.
  virtual std::optional<std::string> TakeRest() { return std::nullopt; }
};

}  // namespace fernlow

#include <memory>
#include <string>

namespace fernlow {

// Bytes held in memory.
class StringByteSource : public ByteSource {
 public:
  explicit StringByteSource(std::string data) : data_(std::move(data)), length_(data_.size()) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  std::optional<uint64_t> Length() const override { return length_; }
  std::optional<Result<size_t>> ReadIfReady(char* buffer, size_t size) override { return Read(buffer, size); }
  std::optional<std::string> TakeRest() override;

 private:
  std::string data_;
  size_t length_;
  size_t offset_ = 0;
};

// An open file read from its start, or one range of it; closes the
// descriptor when destroyed.
class FileByteSource : public ByteSource {
 public:
  // Opens `path` for reading; the error text is "open <path>: <reason>"
  // with the kind NotFound when the file is absent.
  static Result<std::unique_ptr<FileByteSource>> Open(const std::string& path);
  // The same for `length` bytes from `offset` on, which must lie within
  // the file: the read starts there (no byte before it is read) and ends
  // after `length` bytes, and a file that ends before is a read error.
  // Errors: those of Open; "seek <path>: <reason>".
  static Result<std::unique_ptr<FileByteSource>> OpenRange(const std::string& path, uint64_t offset, uint64_t length);
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  Result<size_t> Read(char* buffer, size_t size) override;
  std::optional<uint64_t> Length() const override { return length_; }
  std::optional<Result<size_t>> ReadIfReady(char* buffer, size_t size) override;
  int Descriptor() const { return fd_; }

 private:
  FileByteSource(int fd, uint64_t length) : fd_(fd), length_(length) {}
  // What a read of `size` may take: all of it for a whole file, no more
  // than the range holds for a range.
  size_t Allowed(size_t size) const;
  int fd_;
  uint64_t length_;
  std::optional<uint64_t> left_;  // set for a range: its bytes not yet read
};

// The system's text for an errno value in the lower-case style of the
// server's messages ("no such file or directory").
std::string ErrnoText(int err);

// The whole content of a source that is known to be small, read into memory:
// a TooLarge error, and nothing kept, once it passes `limit` bytes.
Result<std::string> ReadAtMost(ByteSource& source, size_t limit);

}  // namespace fernlow
