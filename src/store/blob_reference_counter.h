// BlobReferenceCounter: whether any row still refers to a content hash: a
// file row, a version row or a trash entry. It is the reference check that
// storage::BlobRefs asks before it removes a blob, a function object so that
// it can be handed over as one; the counting is the repositories'.
//
// Thread-safety: holds nothing but repositories on one Querier; as safe to
// share as that Querier.
#pragma once

#include <string_view>

#include "base/result.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"
#include "store/sqlite.h"
#include "store/trash_repo.h"

namespace fernlow::store {

class BlobReferenceCounter {
 public:
  explicit BlobReferenceCounter(Querier& db) : files_(db), versions_(db), trash_(db) {}

  // True from the first table that refers to the hash on, without asking
  // the others; a failed count is returned as the error.
  Result<bool> operator()(std::string_view hash);

 private:
  FileRepo files_;
  FileVersionRepo versions_;
  TrashRepo trash_;
};

}  // namespace fernlow::store
