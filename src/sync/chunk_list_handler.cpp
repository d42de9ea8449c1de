#include "sync/chunk_list_handler.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/token_middleware.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/parse_int.h"
#include "http/json_body.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"
#include "sync/content_assembly.h"
#include "sync/delta_json.h"
#include "sync/write_failure_reply.h"

namespace fernlow::sync {

namespace {

http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }

struct UploadMetadata {
  std::string path;
  std::string folderID;
  std::optional<delta::CDCResult> chunkList;
  std::vector<int64_t> matching;
};

Status DecodeUploadMetadata(std::string_view text, UploadMetadata& metadata) {
  JsonFields fields;
  fields.Text("path", metadata.path)
      .Text("folder_id", metadata.folderID)
      .Streamed("chunk_list", metadata.chunkList, OptionalCDCResultSink)
      .Streamed("matching", metadata.matching, ChunkIndexListSink);
  if (auto st = fields.DecodeBody(text); !st) return st;
  if ((metadata.chunkList && metadata.chunkList->Chunks.size() > delta::kMaxCDCChunks) ||
      metadata.matching.size() > delta::kMaxCDCChunks)
    return Fail(InvalidError("more chunks than any content has"));
  return {};
}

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

}  // namespace

Result<CDCCache::Entry> ChunkListHandler::CutAndCache(const std::string& hash, ByteSource& blob,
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

CDCCache::Entry ChunkListHandler::KnownChunkList(const std::string& hash) {
  if (auto cached = cache_.Get(hash)) return cached;
  auto blob = storage_.Get(hash);
  if (!blob) return nullptr;
  auto list = CutAndCache(hash, **blob, std::nullopt);
  return list ? *list : nullptr;
}

http::Response ChunkListHandler::CDCChunkList(http::Request& req) {
  std::string hash;
  int64_t size = 0;
  if (req.method == "GET") {
    hash = req.Query("hash");
    size = ParseInt(req.Query("size")).value_or(0);
  } else {
    JsonFields fields;
    fields.Text("hash", hash).Integer("size", size);
    if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  }
  if (hash.empty()) return http::ErrorJson(400, "hash is required");
  if (!service_.CanAccessHash(hash, auth::GetUserID(req))) return Forbidden();
  if (auto cached = cache_.Get(hash)) return http::JsonReply(ToJson(*cached));
  auto blob = storage_.Get(hash);
  if (!blob) return http::ErrorJson(404, "file not found");
  auto list = CutAndCache(hash, **blob, size);
  if (!list) {
    Logf("CDC compute error: {}", list.error().message);
    return http::ErrorJson(500, "failed to compute CDC");
  }
  return http::JsonReply(ToJson(**list));
}

http::Response ChunkListHandler::CDCDiff(http::Request& req) {
  std::string oldHash;
  std::vector<delta::CDCChunk> newChunks;
  JsonFields fields;
  // One chunk past the most any content has is enough to refuse the list.
  fields.Text("old_hash", oldHash)
      .RecordList("new_chunks", newChunks, DescribeCDCChunk, {}, delta::kMaxCDCChunks + 1);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (newChunks.size() > delta::kMaxCDCChunks) return http::ErrorJson(400, "invalid request body");
  if (oldHash.empty() || newChunks.empty()) return http::ErrorJson(400, "old_hash and new_chunks are required");
  if (!service_.CanAccessHash(oldHash, auth::GetUserID(req))) return Forbidden();

  // Matching means "the upload can take it from the old content": only
  // chunks of that content count. A content that cannot be read or cut
  // offers none, and every chunk is to be sent.
  std::unordered_set<std::string> known;
  if (auto list = KnownChunkList(oldHash)) {
    for (const delta::CDCChunk& chunk : list->Chunks) known.insert(chunk.Hash);
  }
  boost::json::array matching, missing;
  for (size_t i = 0; i < newChunks.size(); ++i) {
    (known.contains(newChunks[i].Hash) ? matching : missing).emplace_back(static_cast<int64_t>(i));
  }
  return http::JsonReply(boost::json::object{{"matching", std::move(matching)}, {"missing", std::move(missing)}});
}

http::Response ChunkListHandler::CDCUpload(http::Request& req) {
  http::MultipartOptions options;
  options.spillDir = staging_.Root();
  auto form = req.body ? http::ParseMultipartForm(*req.body, req.headers.Get("Content-Type"), options)
                       : Result<http::MultipartForm>(Fail(InvalidError("no body")));
  if (!form) return http::ErrorJson(400, "invalid multipart form");
  std::string_view metadataText = form->Value("metadata");
  if (metadataText.empty()) return http::ErrorJson(400, "metadata field is required");
  UploadMetadata metadata;
  if (!DecodeUploadMetadata(metadataText, metadata)) return http::ErrorJson(400, "invalid metadata JSON");
  if (metadata.path.empty() || metadata.folderID.empty() || !metadata.chunkList)
    return http::ErrorJson(400, "path, folder_id, and chunk_list are required");
  // The same paths as every other upload, or the file could be reached by
  // no other endpoint.
  if (!ValidateFilePath(metadata.path)) return http::ErrorJson(400, "invalid path");
  std::string userID = auth::GetUserID(req);
  if (!service_.HasFolderPermission(metadata.folderID, userID, model::RoleEditor)) return Forbidden();
  const std::string path = service_.NormalizeFilePathForFolder(metadata.path, metadata.folderID);
  const std::vector<delta::CDCChunk>& chunks = metadata.chunkList->Chunks;
  const int64_t n = static_cast<int64_t>(chunks.size());
  std::vector<bool> matchingSet(chunks.size());
  for (int64_t index : metadata.matching) {
    if (index >= 0 && index < n) matchingSet[static_cast<size_t>(index)] = true;
  }

  // The chunks sent, each checked against its hash before anything is
  // written.
  std::vector<ContentPiece> pieces(chunks.size());
  for (int64_t i = 0; i < n; ++i) {
    if (matchingSet[static_cast<size_t>(i)]) continue;
    const std::string name = fmt::format("chunk_{}", i);
    http::FormFile* part = form->File(name);
    if (part == nullptr) return http::ErrorJson(400, fmt::format("missing chunk data for {}", name));
    // A spilled part was hashed on its way to disk.
    const std::string got = part->InMemory() ? Sha256Hex(part->memory) : part->sha256;
    if (got.empty()) return http::ErrorJson(500, fmt::format("failed to read chunk {}", i));
    if (got != chunks[i].Hash) {
      return http::ErrorJson(400,
                             fmt::format("chunk {} hash mismatch: expected {}, got {}", i, chunks[i].Hash, got));
    }
    pieces[i] = ContentPiece{.part = part, .length = static_cast<int64_t>(part->size)};
  }

  // The matching chunks come from the current file at the path.
  std::string oldHash;
  if (!metadata.matching.empty()) {
    std::unordered_map<std::string_view, const delta::CDCChunk*> oldChunks;
    CDCCache::Entry oldList;
    if (auto current = service_.GetFileByPath(path, metadata.folderID)) {
      oldHash = current->Hash;
      oldList = KnownChunkList(oldHash);
    }
    if (oldList) {
      for (const delta::CDCChunk& chunk : oldList->Chunks) oldChunks[chunk.Hash] = &chunk;
    }
    for (int64_t index : metadata.matching) {
      auto found = index >= 0 && index < n ? oldChunks.find(chunks[index].Hash) : oldChunks.end();
      if (found == oldChunks.end())
        return http::ErrorJson(500, fmt::format("could not retrieve matching chunk {} data", index));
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
  if (metadata.chunkList->TotalSize > 0 && metadata.chunkList->TotalSize != size)
    return http::ErrorJson(400, "assembled file size mismatch");

  auto assembled = AssembleContent(staging_, pieces, storage_, oldHash);
  if (!assembled) {
    const AssemblyFailure& failure = assembled.error();
    Logf("chunk list upload: {}", failure.Cause.message);
    if (failure.Cause.IsNoSpace()) return http::FailureReply(failure.Cause, 500, "failed to store assembled file");
    if (failure.OldPiece)
      return http::ErrorJson(500, fmt::format("could not retrieve matching chunk {} data", *failure.OldPiece));
    return http::ErrorJson(500, "failed to store assembled file");
  }
  auto file = service_.StoreFile(path, metadata.folderID, userID, assembled->staged);
  if (!file) {
    Logf("chunk list upload: {}", file.error().Cause.message);
    return WriteFailureReply(file.error(), {.content = "failed to store assembled file",
                                            .createRow = "failed to create file",
                                            .updateRow = "failed to update file"});
  }

  // The client's list stands for the new content only when it describes
  // it; otherwise the server's own cut is cached.
  const std::string& newHash = assembled->staged.hash;
  if (DescribesContent(*metadata.chunkList, pieceLengths, size)) {
    cache_.Set(newHash, std::make_shared<const delta::CDCResult>(std::move(*metadata.chunkList)));
  } else if (size > 0 && size <= delta::kMaxCDCFileSize) {
    if (auto staged = FileByteSource::Open(assembled->staged.path)) {
      if (auto cut = delta::FastCDC(**staged, size)) {
        cache_.Set(newHash, std::make_shared<const delta::CDCResult>(std::move(*cut)));
      }
    }
  }
  return http::JsonReply(boost::json::object{{"complete", true}, {"file", model::ToJson(*file)}});
}

}  // namespace fernlow::sync
