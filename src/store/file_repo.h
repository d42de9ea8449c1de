// FileRepo: the rows of `files`, one per file in one folder; a file's
// content is the blob named by its hash. Each operation runs its statement
// on the Querier the repository was made with (the shared Database or a
// caller's Transaction) and opens no transaction of its own.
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

// Number of file rows and the sum of their sizes in bytes.
struct FileCountAndSize {
  int64_t Count = 0;
  int64_t Size = 0;
};

class FileRepo {
 public:
  explicit FileRepo(Querier& db) : db_(db) {}

  // A new file at version 1. A path already used in the folder fails on
  // idx_files_path_folder.
  Result<model::File> Create(std::string_view name, std::string_view path, std::string_view hash, int64_t size,
                             std::string_view ownerID, std::string_view folderID);
  // A file back from the trash under its own ID and version. The ID or the
  // path already in use fails on the key or idx_files_path_folder.
  Result<model::File> CreateAs(std::string_view id, std::string_view name, std::string_view path, std::string_view hash,
                               int64_t size, int64_t version, std::string_view ownerID, std::string_view folderID);
  // Not found when absent.
  Result<model::File> GetByID(std::string_view id);
  // Exact, case-sensitive path within one folder; not found when absent.
  Result<model::File> GetByPath(std::string_view path, std::string_view folderID);
  // The folder's own files (not those of subfolders), by name.
  Result<std::vector<model::File>> ListByFolder(std::string_view folderID);
  // The own files of each of the folders, in one query: by folder ID, each
  // folder's by name.
  Result<std::vector<model::File>> ListByFolders(std::span<const std::string> folderIDs);
  // At most `limit` of the folder's own files, in no set order (no sort:
  // a deletion takes a large folder apart a slice at a time).
  Result<std::vector<model::File>> ListByFolderUpTo(std::string_view folderID, int64_t limit);
  // New content: hash and size set and the version raised by one inside the
  // one statement, so concurrent updates each count. Not found for an
  // unknown id.
  Result<model::File> Update(std::string_view id, std::string_view hash, int64_t size);
  // Name and path changed, version kept. Not found for an unknown id.
  Result<model::File> Rename(std::string_view id, std::string_view name, std::string_view path);
  Status Delete(std::string_view id);
  // Every file of the list, in one statement; unknown IDs are skipped.
  Status DeleteByIDs(std::span<const std::string> ids);
  // How many file rows use a content.
  Result<int64_t> CountByHash(std::string_view hash);
  // Each folder holding a file with the content, once, in no set order.
  Result<std::vector<std::string>> ListFolderIDsByHash(std::string_view hash);
  // Over every file; zeros on an empty table.
  Result<FileCountAndSize> CountAndSize();
  // Over the folder's own files.
  Result<FileCountAndSize> CountAndSizeByFolder(std::string_view folderID);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
