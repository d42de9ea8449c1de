// StoredContent: one blob of a content store as a ContentReader, for the
// download endpoints: Size, ReadAll and ReadRange are the store's Size, Get
// and GetRange of that hash, each asked only when called. Every error goes
// through the `describe` function the reader was made with, so the use
// case that hands it out keeps its own context and kinds ("open content
// <hash>: <cause>", a missing blob that a row names being the server's
// fault).
//
// Thread-safety: one caller at a time, like every ContentReader; the store
// must outlive the reader.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/content_reader.h"
#include "storage/storage_backend.h"

namespace fernlow::storage {

class StoredContent final : public ContentReader {
 public:
  using Describe = std::function<Error(Error)>;

  StoredContent(StorageBackend& store, std::string hash, Describe describe)
      : store_(store), hash_(std::move(hash)), describe_(std::move(describe)) {}

  Result<uint64_t> Size() override;
  Result<std::unique_ptr<ByteSource>> ReadAll() override;
  Result<std::unique_ptr<ByteSource>> ReadRange(uint64_t offset, uint64_t length) override;

 private:
  StorageBackend& store_;
  const std::string hash_;
  const Describe describe_;
};

}  // namespace fernlow::storage
