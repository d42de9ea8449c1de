// The file service: files addressed by their identifier rather than by
// folder and path. It reads file rows and their saved versions, opens their
// contents from the content store, renames files within their folder and
// answers the access questions of the file endpoints.
//
// A rename changes a file's name and path only; its version and content
// stay. It reads the file, writes its row and logs it ("rename", metadata
// {"old_path"}) in one write transaction, and broadcasts the event after
// the commit. Names are held to the rules uploaded paths follow, so a
// rename can never produce a file that an upload could not have made.
//
// Thread-safety: safe from any thread; the service keeps no state of its own
// and relies on the database and the content store, both safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/content_reader.h"
#include "base/result.h"
#include "hashtree/merkle.h"
#include "model/actor.h"
#include "model/change_notifier.h"
#include "model/file.h"
#include "storage/storage_backend.h"
#include "store/access.h"
#include "store/database.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"

namespace fernlow::file {

// Longest name a rename accepts, in bytes: what common file systems hold
// in one path element, so every client can write the file under its name.
inline constexpr size_t kMaxNameBytes = 255;

class Service {
 public:
  // Every collaborator must outlive the service; without a notifier,
  // renames go to the event log only.
  Service(store::Database& db, storage::StorageBackend& storage, hashtree::MerkleService& merkle,
          model::ChangeNotifier* notifier = nullptr);

  // The user holds any role at all on the folder.
  bool HasFolderAccess(std::string_view folderID, std::string_view userID) {
    return access_.HasFolderAccess(folderID, userID);
  }
  // The user's role on the folder ranks at least `required`.
  bool HasFolderPermission(std::string_view folderID, std::string_view userID, model::Role required) {
    return access_.HasFolderPermission(folderID, userID, required);
  }

  // NotFound when absent.
  Result<model::File> GetFile(std::string_view id);
  // The folder's own files (not those of its subfolders), by name.
  Result<std::vector<model::File>> ListByFolder(std::string_view folderID);

  // Gives the file a new name in the same directory of its folder, for
  // `userID`, and returns the updated row; version and content are kept. A
  // new path is logged in the folder's log. The folder's cached hash (and
  // its ancestors') is cleared, since it covers names.
  // Errors: Invalid for a name that is empty, "." or "..", longer than
  // kMaxNameBytes, holds "/", "\", NUL or another control character, or
  // makes a path that uploads would refuse (not UTF-8, an OS metadata
  // name, too long); those leave everything as it was. Otherwise the
  // file's read (NotFound when absent) or the rename's (Constraint when
  // another file of the folder has the path), or "begin: <cause>" /
  // "commit: <cause>", "record file rename event: <cause>".
  Result<model::File> RenameFile(std::string_view id, std::string_view newName, const model::Actor& actor);

  // The file's saved versions, newest first.
  Result<std::vector<model::FileVersion>> ListVersions(std::string_view fileID);

  struct VersionContent {
    std::unique_ptr<ContentReader> Content;
    model::FileVersion Version;
  };
  // The saved version of the file with that number and its content, to be
  // read as far as the caller needs. Errors: the version row's read
  // (NotFound when there is none: the current state of a file is never a
  // version row); later, each read's as "open version content: <cause>",
  // Internal even when the blob is absent (a row names it).
  Result<VersionContent> GetVersionContent(std::string_view fileID, int64_t version);

  // The blob of a content hash that a file row names, to be read as far as
  // the caller needs. Errors, at each read: the store's, Internal even when
  // the blob is absent (a row names it).
  std::unique_ptr<ContentReader> GetContent(std::string_view hash);

 private:
  store::Database& db_;
  store::FileRepo fileRepo_;
  store::FileVersionRepo versionRepo_;
  store::Access access_;
  storage::StorageBackend& storage_;
  hashtree::MerkleService& merkle_;
  model::ChangeNotifier* notifier_;
};

}  // namespace fernlow::file
