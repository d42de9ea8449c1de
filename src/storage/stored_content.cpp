/*
 * Each call goes straight to the store, and describe_ sees only a failure of that call; errors the
 * returned streams give later from Read reach the caller without it.
 */
#include "storage/stored_content.h"

namespace fernlow::storage {

Result<uint64_t> StoredContent::Size() {
  auto size = store_.Size(hash_);
  if (!size) return Fail(describe_(std::move(size.error())));
  return size;
}

Result<std::unique_ptr<ByteSource>> StoredContent::ReadAll() {
  auto all = store_.Get(hash_);
  if (!all) return Fail(describe_(std::move(all.error())));
  return all;
}

Result<std::unique_ptr<ByteSource>> StoredContent::ReadRange(uint64_t offset, uint64_t length) {
  auto part = store_.GetRange(hash_, offset, length);
  if (!part) return Fail(describe_(std::move(part.error())));
  return part;
}

}  // namespace fernlow::storage
