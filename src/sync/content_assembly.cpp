/*
 * Builds one new content in a private staging file out of uploaded parts and ranges of an old
 * stored content. The pieces are appended in the order given, and the file is hashed as it grows.
 * The old content is opened only when a piece first needs it, so an upload made of parts alone
 * never reads the store. The result hands the caller the file together with its path, hash and
 * size.
 */
#include "sync/content_assembly.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/scratch_buffer.h"
#include "base/trailing_hasher.h"

namespace fernlow::sync {

namespace {

// Ranges of one stored content, read in the order asked.
class OldContent {
 public:
  OldContent(storage::StorageBackend& store, const std::string& hash) : store_(store), hash_(hash) {}

  // Writes `length` bytes from `offset` to `out` at `outOffset`.
  Status CopyTo(int64_t offset, int64_t length, int out, int64_t outOffset, const std::string& outPath) {
    // A stream only moves forward, so a range that starts earlier needs a fresh one: after reading
    // 100 to 300, a request for offset 50 reopens and skips 50 bytes. For a local file position_
    // stays 0, so one opening serves ranges in any order.
    if (!source_ || offset < position_) {
      auto opened = store_.Get(hash_);
      if (!opened) return Fail(opened.error());
      source_ = std::move(*opened);
      position_ = 0;
      file_ = dynamic_cast<FileByteSource*>(source_.get());
    }
    // A blob on local disk is copied by offset, in the kernel.
    if (file_ != nullptr) {
      if (!CopyFileRange(file_->Descriptor(), offset, out, outOffset, length))
        return Fail(InternalError("copy " + std::to_string(length) + " bytes from " + std::to_string(offset)));
      return {};
    }
    if (auto st = Skip(offset - position_); !st) return st;
    // A read may return less than asked, so source position, output offset and remaining length
    // all move by what actually came.
    while (length > 0) {
      auto n = source_->Read(buffer_.Data(), static_cast<size_t>(std::min<int64_t>(length, kPiece)));
      if (!n) return Fail(n.error());
      // An early end is an error, since a short range would shift every later piece. The byte
      // named is the end of the range: at position 700 with 300 left, it is 1000.
      if (*n == 0) return Fail(InternalError("content ends before byte " + std::to_string(position_ + length)));
      if (auto st = PwriteAll(out, std::string_view(buffer_.Data(), *n), outOffset, outPath); !st) return st;
      position_ += static_cast<int64_t>(*n);
      outOffset += static_cast<int64_t>(*n);
      length -= static_cast<int64_t>(*n);
    }
    return {};
  }

 private:
  static constexpr int64_t kPiece = static_cast<int64_t>(ScratchBuffer::Size());

  Status Skip(int64_t count) {
    while (count > 0) {
      auto n = source_->Read(buffer_.Data(), static_cast<size_t>(std::min<int64_t>(count, kPiece)));
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(InternalError("content ends before byte " + std::to_string(position_ + count)));
      position_ += static_cast<int64_t>(*n);
      count -= static_cast<int64_t>(*n);
    }
    return {};
  }

  storage::StorageBackend& store_;
  // A reference, so the caller's string must outlive this object; reopening reads it again.
  const std::string& hash_;
  std::unique_ptr<ByteSource> source_;
  FileByteSource* file_ = nullptr;  // source_, when it is a local file
  int64_t position_ = 0;            // of source_, when it is a stream
  ScratchBuffer buffer_;
};

// Copies the whole part from memory or from its spilled file, which is left in place.
Status WritePart(const http::FormFile& part, int out, int64_t outOffset, const std::string& outPath) {
  if (part.InMemory()) return PwriteAll(out, part.memory, outOffset, outPath);
  Fd in(::open(part.tempPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Fail(InternalError("open " + part.tempPath + ": " + ErrnoText(errno)));
  if (!CopyFileRange(in.Get(), 0, out, outOffset, static_cast<int64_t>(part.size)))
    return Fail(InternalError("copy " + part.tempPath));
  return {};
}

}  // namespace

Result<AssembledContent> AssembleContent(const ChunkStaging& staging, std::span<const ContentPiece> pieces,
                                         storage::StorageBackend& store, const std::string& oldHash) {
  auto writeFailed = [](const Error& cause) {
    return Fail(AtStage(Stage::Assembly, WrapError("write assembled content", cause)));
  };
  auto created = staging.CreatePrivateFile("pieced-");
  if (!created) return writeFailed(created.error());
  std::unique_ptr<TempFile> file = std::move(*created);
  const int fd = file->Descriptor();
  WriteBehind writeBehind(fd);
  OldContent old(store, oldHash);
  // Also the offset of the next piece: a part of 300 bytes and an old range of 500 go to 0 and
  // 300, ending at 800.
  int64_t size = 0;
  // Declared after the file, so it stops before the file goes.
  TrailingHasher hasher(fd, file->Path());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const ContentPiece& piece = pieces[i];
    if (piece.part != nullptr) {
      if (auto st = WritePart(*piece.part, fd, size, file->Path()); !st) return writeFailed(st.error());
      size += static_cast<int64_t>(piece.part->size);
    } else {
      if (auto st = old.CopyTo(piece.oldOffset, piece.length, fd, size, file->Path()); !st)
        return Fail(AtStage(Stage::OldPiece, WrapError(fmt::format("could not retrieve matching chunk {} data", i),
                                                       WrapError("read old content", st.error()))));
      size += piece.length;
    }
    writeBehind.Wrote(size);
    // Comes after the piece is written, so the hasher is never told of bytes that are not in the
    // file yet.
    hasher.Advance(static_cast<uint64_t>(size));
  }
  auto hash = hasher.Finish(static_cast<uint64_t>(size));
  if (!hash) return writeFailed(hash.error());
  // Filled in before the return moves the file pointer away, as it still needs the path.
  storage::StagedFile staged{file->Path(), std::move(*hash), size};
  return AssembledContent{std::move(file), std::move(staged)};
}

}  // namespace fernlow::sync
