#include "file/service.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "model/enums.h"
#include "model/event_metadata.h"
#include "paths/file_paths.h"
#include "storage/stored_content.h"
#include "store/event_repo.h"

namespace fernlow::file {

namespace {

// The rules of the name alone; the path it makes is checked after. A
// separator would move the file into another directory (or, with "\",
// into one on the clients that read it so), and control characters forge
// lines in logs and listings.
Status CheckName(std::string_view name) {
  if (name.empty()) return Fail(InvalidError("name is required"));
  if (name == "." || name == "..") return Fail(InvalidError("name is a directory reference"));
  if (name.size() > kMaxNameBytes)
    return Fail(InvalidError(fmt::format("name is longer than {} bytes", kMaxNameBytes)));
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return Fail(InvalidError("name contains a path separator"));
    if (b < 0x20 || b == 0x7f) return Fail(InvalidError("name contains a control character"));
  }
  return {};
}

// The path of a file named `name` in the directory of `path`.
std::string SiblingPath(std::string_view path, std::string_view name) {
  std::string dir = paths::PathDir(path);
  if (dir == "/" || dir == ".") dir.clear();
  dir.append("/").append(name);
  return dir;
}

// A content that a stored row names and the store cannot give is the
// server's fault, never the caller's, even when the store calls it absent.
Error ServersOwn(Error cause) {
  if (cause.IsNotFound()) cause.kind = ErrorKind::Internal;
  return cause;
}

}  // namespace

Service::Service(store::Database& db, storage::StorageBackend& storage, hashtree::MerkleService& merkle,
                 model::ChangeNotifier* notifier)
    : db_(db), fileRepo_(db), versionRepo_(db), access_(db), storage_(storage), merkle_(merkle), notifier_(notifier) {}

Result<model::File> Service::GetFile(std::string_view id) { return fileRepo_.GetByID(id); }

Result<std::vector<model::File>> Service::ListByFolder(std::string_view folderID) {
  return fileRepo_.ListByFolder(folderID);
}

Result<model::File> Service::RenameFile(std::string_view id, std::string_view newName, const model::Actor& actor) {
  const std::string& userID = actor.UserID;
  if (auto st = CheckName(newName); !st) return Fail(st.error());
  struct Renamed {
    model::File File;
    std::optional<model::SyncEvent> Event;  // none when the path stayed
  };
  // The new path is made from the path as it stands under the rename's
  // write lock: a move of the file in between cannot be undone by it.
  auto renamed = db_.Write([&](store::Querier& q) -> Result<Renamed> {
    store::FileRepo files(q);
    auto file = files.GetByID(id);
    if (!file) return Fail(file.error());
    std::string path = SiblingPath(file->Path, newName);
    if (auto st = paths::ValidateFilePath(path); !st) return Fail(st.error());
    auto row = files.Rename(id, newName, path);
    if (!row) return Fail(row.error());
    Renamed done{.File = std::move(*row)};
    if (done.File.Path == file->Path) return done;
    model::SyncEvent event{.FileID = done.File.ID,
                           .FolderID = done.File.FolderID,
                           .UserID = std::string(userID),
                           .Action = model::EventAction::Rename,
                           .Path = done.File.Path,
                           .Metadata = model::FileRenamedMetadata(file->Path)};
    auto stored = store::EventRepo(q).Create(event);
    if (!stored) return Fail(WrapError("record file rename event", stored.error()));
    done.Event = std::move(*stored);
    return done;
  });
  if (!renamed) return Fail(renamed.error());
  // Folder hashes cover file names, so the folder's and its ancestors' no
  // longer hold. Follow-up work: its failure does not undo the rename.
  (void)merkle_.InvalidateFolder(renamed->File.FolderID);
  if (renamed->Event && notifier_ != nullptr)
    notifier_->BroadcastFileChange(*renamed->Event, renamed->File.FolderID, actor.DeviceID);
  return std::move(renamed->File);
}

Result<std::vector<model::FileVersion>> Service::ListVersions(std::string_view fileID) {
  return versionRepo_.ListByFileID(fileID);
}

Result<Service::VersionContent> Service::GetVersionContent(std::string_view fileID, int64_t version) {
  auto row = versionRepo_.GetByVersion(fileID, version);
  if (!row) return Fail(row.error());
  auto content = std::make_unique<storage::StoredContent>(
      storage_, row->Hash, [](Error cause) { return ServersOwn(WrapError("open version content", cause)); });
  return VersionContent{std::move(content), std::move(*row)};
}

std::unique_ptr<ContentReader> Service::GetContent(std::string_view hash) {
  return std::make_unique<storage::StoredContent>(storage_, std::string(hash), ServersOwn);
}

}  // namespace fernlow::file
