// FileVersionRepo: the saved earlier contents of files in `file_versions`.
// Rows carry no foreign key to `files`: a deleted file's versions stay with
// its trash entry, and the purge that ends the file for good removes them
// (DeleteOfGoneFiles). Each operation runs one statement on the Querier the
// repository was made with.
//
// Thread-safety: holds nothing but the Querier reference; as safe to share
// as that Querier.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/file.h"
#include "store/sqlite.h"

namespace fernlow::store {

class FileVersionRepo {
 public:
  explicit FileVersionRepo(Querier& db) : db_(db) {}

  // Records one earlier content of a file. Nothing prevents a second row
  // for the same file and version.
  Status Save(std::string_view fileID, int64_t version, std::string_view hash, int64_t size,
              std::string_view updatedBy);
  // Newest version first.
  Result<std::vector<model::FileVersion>> ListByFileID(std::string_view fileID);
  // The first matching row; not found when none.
  Result<model::FileVersion> GetByVersion(std::string_view fileID, int64_t version);
  // Removes, in one statement, every saved version of those of the given
  // files that have no file row (a purged trash entry's versions go, unless
  // its file lives again under its ID) and returns the content hash of each
  // row removed (a hash may repeat), so the caller can release the blobs no
  // longer needed.
  Result<std::vector<std::string>> DeleteOfGoneFiles(std::span<const std::string> fileIDs);
  // How many version rows keep a content.
  Result<int64_t> CountByHash(std::string_view hash);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
