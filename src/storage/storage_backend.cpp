/*
 * Fallback length and range reads for stores that can only open a blob from its start. Both begin
 * with the virtual Get and pass its error on unchanged. GetRange reads nothing itself: it wraps
 * the stream, so a failure while skipping or a blob that is too short shows up in that stream's
 * Read.
 */
#include "storage/storage_backend.h"

#include <algorithm>
#include <string>

#include "base/scratch_buffer.h"

namespace fernlow::storage {

namespace {

Error EndedEarly() { return InternalError("read: the content ended before the range did"); }

// `length` bytes of another stream from `skip` on: what comes before is
// read and dropped at the first read, what comes after is never read.
class SliceSource final : public ByteSource {
 public:
  SliceSource(std::unique_ptr<ByteSource> inner, uint64_t skip, uint64_t length)
      : inner_(std::move(inner)), skip_(skip), left_(length), length_(length) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (skip_ > 0) {
      ScratchBuffer dropped;
      while (skip_ > 0) {
        auto n = inner_->Read(dropped.Data(), static_cast<size_t>(std::min<uint64_t>(skip_, dropped.Size())));
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(EndedEarly());
        skip_ -= *n;
      }
    }
    // Tested before the inner read, because a 0 from there counts as a premature end, while a 0
    // returned here means the range is finished or the buffer has no room.
    if (left_ == 0 || size == 0) return size_t{0};
    // Capped at left_ so bytes past the range are not taken: with 5 left and a buffer of 8, 5 are
    // requested.
    auto n = inner_->Read(buffer, static_cast<size_t>(std::min<uint64_t>(left_, size)));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(EndedEarly());
    left_ -= *n;
    return *n;
  }
  std::optional<uint64_t> Length() const override { return length_; }

 private:
  std::unique_ptr<ByteSource> inner_;
  uint64_t skip_;
  uint64_t left_;
  const uint64_t length_;
};

}  // namespace

Result<uint64_t> StorageBackend::Size(std::string_view hash) {
  auto blob = Get(hash);
  if (!blob) return Fail(blob.error());
  if (auto length = (*blob)->Length()) return *length;
  uint64_t counted = 0;
  ScratchBuffer buffer;
  for (;;) {
    auto n = (*blob)->Read(buffer.Data(), buffer.Size());
    if (!n) return Fail(n.error());
    if (*n == 0) return counted;
    counted += *n;
  }
}

Result<std::unique_ptr<ByteSource>> StorageBackend::GetRange(std::string_view hash, uint64_t offset, uint64_t length) {
  auto blob = Get(hash);
  if (!blob) return Fail(blob.error());
  return std::unique_ptr<ByteSource>(std::make_unique<SliceSource>(std::move(*blob), offset, length));
}

}  // namespace fernlow::storage
