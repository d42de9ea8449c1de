#include "sync/chunk_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/hex.h"
#include "sync/content_assembly.h"

namespace fernlow::sync {

namespace {

// A client's list describes the content it came with when its chunks run
// from 0 without gaps, each as long as the bytes that make it, and its
// total is the content's length. Only then may it stand for the content in
// the cache; the chunks' hashes were checked on the way in. A list of more
// chunks than any cut can make (every chunk but the last is longer than the
// minimum) is not kept either: cached lists must stay small.
bool DescribesContent(const delta::CDCResult& list, const std::vector<int64_t>& pieceLengths, int64_t size) {
  if (list.TotalSize != size) return false;
  const int64_t minChunk = delta::CDCParamsFor(std::clamp<int64_t>(size, 1, delta::kMaxCDCFileSize)).MinChunk;
  if (static_cast<int64_t>(list.Chunks.size()) > size / (minChunk + 1) + 1) return false;
  int64_t offset = 0;
  for (size_t i = 0; i < list.Chunks.size(); ++i) {
    if (list.Chunks[i].Offset != offset || list.Chunks[i].Length != pieceLengths[i]) return false;
    offset += pieceLengths[i];
  }
  return offset == size;
}

Error AtParts(Error cause) { return AtStage(Stage::Parts, std::move(cause)); }

}  // namespace

Result<CDCCache::Entry> ChunkLists::CutAndCache(const std::string& hash, ByteSource& blob,
                                                std::optional<int64_t> declaredSize) {
  std::optional<uint64_t> length = blob.Length();
  if (!declaredSize) {
    if (!length) return Fail(InternalError("the content's length is unknown"));
    declaredSize = static_cast<int64_t>(*length);
  }
  // The declared size chooses the cut; content of another length would be
  // cut (and cached) under parameters that do not fit it.
  if (length && static_cast<uint64_t>(*declaredSize) != *length) {
    return Fail(
        InvalidError(fmt::format("declared size {} differs from the content's {} bytes", *declaredSize, *length)));
  }
  auto cut = delta::FastCDC(blob, *declaredSize);
  if (!cut) return Fail(cut.error());
  auto entry = std::make_shared<const delta::CDCResult>(std::move(*cut));
  cache_.Set(hash, entry);
  return entry;
}

CDCCache::Entry ChunkLists::KnownChunkList(const std::string& hash) {
  if (auto cached = cache_.Get(hash)) return cached;
  auto blob = storage_.Get(hash);
  if (!blob) return nullptr;
  auto list = CutAndCache(hash, **blob, std::nullopt);
  return list ? *list : nullptr;
}

Result<CDCCache::Entry> ChunkLists::ChunkListOf(const std::string& hash, int64_t declaredSize,
                                                std::string_view userID) {
  if (!service_.CanAccessHash(hash, userID)) return Fail(ForbiddenError("forbidden"));
  if (auto cached = cache_.Get(hash)) return cached;
  auto blob = storage_.Get(hash);
  if (!blob) return Fail(AtStage(Stage::Open, WrapError("open content " + hash, blob.error())));
  return CutAndCache(hash, **blob, declaredSize);
}

Result<ChunkListDiff> ChunkLists::Diff(const std::string& oldHash, std::span<const delta::CDCChunk> newChunks,
                                       std::string_view userID) {
  if (!service_.CanAccessHash(oldHash, userID)) return Fail(ForbiddenError("forbidden"));
  std::unordered_set<std::string> known;
  if (auto list = KnownChunkList(oldHash)) {
    for (const delta::CDCChunk& chunk : list->Chunks) known.insert(chunk.Hash);
  }
  ChunkListDiff diff;
  for (size_t i = 0; i < newChunks.size(); ++i) {
    (known.contains(newChunks[i].Hash) ? diff.matching : diff.missing).push_back(static_cast<int64_t>(i));
  }
  return diff;
}

Result<model::File> ChunkLists::Store(ChunkListUpload upload, http::MultipartForm& form) {
  const std::string path = service_.NormalizeFilePathForFolder(upload.path, upload.folderID);
  const std::vector<delta::CDCChunk>& chunks = upload.chunkList.Chunks;
  const int64_t n = static_cast<int64_t>(chunks.size());
  std::vector<bool> matchingSet(chunks.size());
  for (int64_t index : upload.matching) {
    if (index >= 0 && index < n) matchingSet[static_cast<size_t>(index)] = true;
  }

  // The chunks sent, each checked against its hash before anything is
  // written.
  std::vector<ContentPiece> pieces(chunks.size());
  for (int64_t i = 0; i < n; ++i) {
    if (matchingSet[static_cast<size_t>(i)]) continue;
    const std::string name = fmt::format("chunk_{}", i);
    http::FormFile* part = form.File(name);
    if (part == nullptr) return Fail(AtParts(InvalidError("missing chunk data for " + name)));
    // A spilled part was hashed on its way to disk.
    const std::string got = part->InMemory() ? Sha256Hex(part->memory) : part->sha256;
    if (got.empty()) return Fail(AtParts(InternalError(fmt::format("failed to read chunk {}", i))));
    if (got != chunks[i].Hash) {
      return Fail(
          AtParts(InvalidError(fmt::format("chunk {} hash mismatch: expected {}, got {}", i, chunks[i].Hash, got))));
    }
    pieces[i] = ContentPiece{.part = part, .length = static_cast<int64_t>(part->size)};
  }

  // The matching chunks come from the current file at the path.
  std::string oldHash;
  if (!upload.matching.empty()) {
    std::unordered_map<std::string_view, const delta::CDCChunk*> oldChunks;
    CDCCache::Entry oldList;
    if (auto current = service_.GetFileByPath(path, upload.folderID)) {
      oldHash = current->Hash;
      oldList = KnownChunkList(oldHash);
    }
    if (oldList) {
      for (const delta::CDCChunk& chunk : oldList->Chunks) oldChunks[chunk.Hash] = &chunk;
    }
    for (int64_t index : upload.matching) {
      auto found = index >= 0 && index < n ? oldChunks.find(chunks[index].Hash) : oldChunks.end();
      if (found == oldChunks.end()) {
        return Fail(
            AtStage(Stage::OldPiece, InternalError(fmt::format("could not retrieve matching chunk {} data", index))));
      }
      pieces[index] = ContentPiece{.oldOffset = found->second->Offset, .length = found->second->Length};
    }
  }

  int64_t size = 0;
  std::vector<int64_t> pieceLengths;
  pieceLengths.reserve(pieces.size());
  for (const ContentPiece& piece : pieces) {
    pieceLengths.push_back(piece.length);
    size += piece.length;
  }
  if (upload.chunkList.TotalSize > 0 && upload.chunkList.TotalSize != size)
    return Fail(AtParts(InvalidError("assembled file size mismatch")));

  auto assembled = AssembleContent(staging_, pieces, storage_, oldHash);
  if (!assembled) return Fail(std::move(assembled.error()));
  auto file = service_.CompleteUpload(path, upload.folderID, upload.actor, assembled->staged);
  if (!file) return file;

  // The client's list stands for the new content only when it describes
  // it; otherwise the server's own cut is cached.
  const std::string& newHash = assembled->staged.hash;
  if (DescribesContent(upload.chunkList, pieceLengths, size)) {
    cache_.Set(newHash, std::make_shared<const delta::CDCResult>(std::move(upload.chunkList)));
  } else if (size > 0 && size <= delta::kMaxCDCFileSize) {
    if (auto staged = FileByteSource::Open(assembled->staged.path)) {
      if (auto cut = delta::FastCDC(**staged, size)) {
        cache_.Set(newHash, std::make_shared<const delta::CDCResult>(std::move(*cut)));
      }
    }
  }
  return file;
}

}  // namespace fernlow::sync
