// Putting a new content together from pieces on its way to the store: bytes
// a client sent (request parts, in memory or spilled to disk) and ranges of
// a content already stored. The pieces are written in order into a private
// file of the staging root (on the store's file system, so the store can
// take it over by a rename), copied in the kernel wherever both ends are
// files, and hashed by a thread of their own that trails the writes. No
// piece is held in memory beyond one buffer.
//
// One call per content; each call works on its own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/file_io.h"
#include "base/result.h"
#include "http/multipart.h"
#include "storage/storage_backend.h"
#include "sync/chunk_staging.h"
#include "sync/stage.h"

namespace fernlow::sync {

// The client's bytes (`part`), or else `length` bytes of the old content
// from `oldOffset`.
struct ContentPiece {
  const http::FormFile* part = nullptr;
  int64_t oldOffset = 0;
  int64_t length = 0;
};

// The assembled content: the staged file for StorageBackend::PutStaged, and
// the file's owner, which removes it when it goes.
struct AssembledContent {
  std::unique_ptr<TempFile> file;
  storage::StagedFile staged;
};

// Writes the pieces in order. Ranges of the old content (the blob `oldHash`
// of `store`) are read front to back; a range that lies behind the last one
// read opens the blob again. Errors: at Stage::OldPiece, "could not
// retrieve matching chunk <index> data: read old content: <cause>" (the
// blob is gone, or shorter than the range; <index> the piece's); at
// Stage::Assembly, "write assembled content: <cause>".
Result<AssembledContent> AssembleContent(const ChunkStaging& staging, std::span<const ContentPiece> pieces,
                                         storage::StorageBackend& store, const std::string& oldHash);

}  // namespace fernlow::sync
