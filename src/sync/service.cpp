#include "sync/service.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "model/enums.h"
#include "paths/file_paths.h"
#include "storage/stored_content.h"
#include "sync/conflict_name.h"
#include "trash/trash_entries.h"

namespace fernlow::sync {

namespace {

// Copy numbers tried for conflict copies of one file within one second.
constexpr int kMaxConflictCopies = 1000;

// The file's change in the event log (metadata ""), as stored. Inside a
// change's transaction its failure fails the change: no change goes
// unlogged.
Result<model::SyncEvent> RecordIn(store::EventRepo& events, const model::File& file, std::string_view folderID,
                                  std::string_view userID, model::EventAction action) {
  model::SyncEvent event{.FileID = file.ID,
                         .FolderID = std::string(folderID),
                         .UserID = std::string(userID),
                         .Action = action,
                         .Path = file.Path,
                         .Metadata = ""};
  auto stored = events.Create(event);
  if (!stored) return Fail(WrapError(fmt::format("record file {} event", model::ToText(action)), stored.error()));
  return stored;
}

}  // namespace

// ---- upload identifiers ----

std::string MakeUploadId(std::string_view kind, std::string_view folderID, std::string_view path) {
  return fmt::format("{}:{}:{}", kind, folderID, path);
}

std::optional<UploadID> ParseUploadId(std::string_view uploadID) {
  size_t first = uploadID.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = uploadID.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return UploadID{std::string(uploadID.substr(0, first)), std::string(uploadID.substr(first + 1, second - first - 1)),
                  std::string(uploadID.substr(second + 1))};
}

// ---- request and answer records ----

void BindUploadInitRequest(JsonFields& fields, UploadInitRequest& request) {
  fields.Text("path", request.Path)
      .Text("folder_id", request.FolderID)
      .Text("hash", request.Hash)
      .Integer("size", request.Size)
      .Integer("base_version", request.BaseVersion)
      .Integer("chunk_size", request.ChunkSize);
}

boost::json::object ToJson(const UploadInitResponse& response) {
  boost::json::object o;
  o.emplace("status", response.Status);
  if (!response.UploadID.empty()) o.emplace("upload_id", response.UploadID);
  if (!response.FileID.empty()) o.emplace("file_id", response.FileID);
  if (response.ChunkSize != 0) o.emplace("chunk_size", response.ChunkSize);
  if (response.TotalChunks != 0) o.emplace("total_chunks", response.TotalChunks);
  return o;
}

// ---- the service ----

Service::Service(store::Database& db, storage::StorageBackend& storage, storage::BlobRefs& blobRefs,
                 ChunkedUploadManager& chunkedMgr, hashtree::MerkleService& merkle, ServiceOptions options)
    : db_(db),
      fileRepo_(db),
      folderRepo_(db),
      eventRepo_(db),
      userRepo_(db),
      access_(db),
      storage_(storage),
      blobRefs_(blobRefs),
      hub_(options.notifier),
      chunkedMgr_(chunkedMgr),
      merkle_(merkle) {}

std::string Service::NormalizeFilePathForFolder(std::string_view path, std::string_view folderID) {
  std::string result(path);
  if (auto folder = folderRepo_.GetByID(folderID)) {
    std::string_view prefix = folder->Path;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (!prefix.empty() && path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      result = std::string(path.substr(prefix.size()));
    }
  }
  return paths::CanonicalFilePath(result);
}

namespace {

// What an upload request asks of the file at its path, given what is there.
enum class InitAction {
  ConflictUpload,  // outdated base, content to be sent: nothing written yet
  ConflictCopy,    // outdated base, content present: a conflict copy now
  Same,            // the file already holds the content
  NewVersion,      // present content becomes the file's next version
  Upload,          // the content is to be sent
  Create,          // present content becomes a new file
};

InitAction DecideInit(const std::optional<model::File>& existing, const UploadInitRequest& request, bool present) {
  if (existing && request.BaseVersion != existing->Version) {
    return present ? InitAction::ConflictCopy : InitAction::ConflictUpload;
  }
  if (!present) return InitAction::Upload;
  if (!existing) return InitAction::Create;
  return existing->Hash == request.Hash ? InitAction::Same : InitAction::NewVersion;
}

bool WritesRow(InitAction action) {
  return action == InitAction::ConflictCopy || action == InitAction::NewVersion || action == InitAction::Create;
}

}  // namespace

Result<UploadInit> Service::InitUpload(const model::Actor& actor, const UploadInitRequest& request) {
  const std::string& userID = actor.UserID;
  // No role can be checked on an empty folder, and no row can be made in it.
  if (request.FolderID.empty()) return Fail(InvalidError("folder_id is required"));
  if (request.Size < 0) return Fail(InvalidError(fmt::format("invalid size {}", request.Size)));
  if (auto st = paths::ValidateFilePath(request.Path); !st) return Fail(st.error());
  std::string path = NormalizeFilePathForFolder(request.Path, request.FolderID);
  const std::string& folderID = request.FolderID;

  // From the presence check to the row that refers to the content, no blob
  // clean-up may remove it.
  storage::BlobRefs::Hold refs = blobRefs_.HoldRemovals();
  auto stored = storage_.Exists(request.Hash);
  if (!stored) return Fail(stored.error());
  bool present = *stored && access_.CanAccessHash(request.Hash, userID);
  auto lookedUp = [](Result<model::File> found) {
    // Any failure of the look-up counts as "no such file".
    return found ? std::optional<model::File>(std::move(*found)) : std::nullopt;
  };
  std::optional<model::File> existing = lookedUp(fileRepo_.GetByPath(path, folderID));
  InitAction action = DecideInit(existing, request, present);

  // A change is decided again under the write lock, on the row as it is
  // then: a concurrent save or creation of the path may have come first.
  std::optional<Written> written;
  if (WritesRow(action)) {
    auto done = db_.Write([&](store::Querier& q) -> Result<std::optional<Written>> {
      store::FileRepo files(q);
      existing = lookedUp(files.GetByPath(path, folderID));
      action = DecideInit(existing, request, present);
      Result<Written> change = Fail(InternalError("nothing to write"));
      switch (action) {
        case InitAction::ConflictCopy:
          change = CreateConflictCopy(q, path, folderID, request.Hash, request.Size, userID);
          break;
        case InitAction::NewVersion:
          change = UpdateFile(q, *existing, request.Hash, request.Size, userID);
          break;
        case InitAction::Create:
          change = CreateFile(q, paths::PathBase(path), path, request.Hash, request.Size, userID, folderID,
                              model::EventAction::Create);
          break;
        default:
          return std::optional<Written>();
      }
      if (!change) return Fail(change.error());
      return std::optional<Written>(std::move(*change));
    });
    if (!done) return Fail(done.error());
    written = std::move(*done);
  }
  refs.Release();

  if (written) {
    Announce(*written, folderID, actor);
    const char* status = written->ConflictCopy ? UploadStatusConflict : UploadStatusExists;
    return UploadInit{{.Status = status, .FileID = written->File.ID}, std::move(written->File)};
  }

  switch (action) {
    case InitAction::ConflictUpload: {
      // The copy's content must come in one request; no chunked state.
      auto free = FreeConflictCopy(fileRepo_, path, folderID, ResolveUserName(userID), Timestamp::Now());
      if (!free) return Fail(free.error());
      return UploadInit{
          {.Status = UploadStatusConflictUpload, .UploadID = MakeUploadId(kConflictIDPrefix, folderID, free->path)},
          std::nullopt};
    }
    case InitAction::Same:
      return UploadInit{{.Status = UploadStatusExists, .FileID = existing->ID}, std::move(existing)};
    default:
      break;
  }

  std::string uploadID = MakeUploadId(kUploadIDPrefix, folderID, path);
  int64_t chunkSize = request.ChunkSize > 0 ? request.ChunkSize : ChunkedUploadManager::kDefaultChunkSize;
  if (chunkSize < request.Size) {
    // The base kept is the version this init found (0: no file), which is
    // what the completion compares against.
    auto state = chunkedMgr_.CreateUpload(uploadID, folderID, path, userID, request.Hash, request.Size, chunkSize,
                                          existing ? existing->Version : 0, false);
    if (!state) return Fail(WrapError("create chunked upload", state.error()));
    return UploadInit{{.Status = UploadStatusUpload,
                       .UploadID = uploadID,
                       .ChunkSize = state->ChunkSize,
                       .TotalChunks = state->TotalChunks},
                      std::nullopt};
  }
  if (!existing) pendingCreations_.Remember(uploadID, userID);
  return UploadInit{{.Status = UploadStatusUpload, .UploadID = uploadID}, std::nullopt};
}

namespace {

Result<model::File> FileOf(Result<CompletedUpload> completed) {
  if (!completed) return Fail(std::move(completed.error()));
  return std::move(completed->File);
}

}  // namespace

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                            ByteSource& stream) {
  return FileOf(StoreAndRecord(path, folderID, actor, [&] { return storage_.Put(stream); }));
}

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                            const storage::StagedFile& staged) {
  return FileOf(StoreAndRecord(path, folderID, actor, [&] { return storage_.PutStaged(staged); }));
}

Result<CompletedUpload> Service::CompleteSentUpload(const UploadID& id, const model::Actor& actor, ByteSource& stream) {
  return CompleteSent(id, actor, [&] { return storage_.Put(stream); });
}

Result<CompletedUpload> Service::CompleteSentUpload(const UploadID& id, const model::Actor& actor,
                                                    const storage::StagedFile& staged) {
  return CompleteSent(id, actor, [&] { return storage_.PutStaged(staged); });
}

Result<CompletedUpload> Service::CompleteSent(const UploadID& id, const model::Actor& actor,
                                              const std::function<Result<storage::PutResult>()>& put) {
  const std::string uploadID = MakeUploadId(id.Kind, id.FolderID, id.Path);
  // The record of this init's question is used up by the completion that
  // writes the file; one that fails keeps it for the retry.
  const bool asNew = id.Kind == kUploadIDPrefix && pendingCreations_.Take(uploadID, actor.UserID);
  auto completed = StoreAndRecord(id.Path, id.FolderID, actor, put, WriteMode::Upload,
                                  asNew ? UploadBase::NewFile : UploadBase::Unknown);
  if (!completed && asNew) pendingCreations_.Remember(uploadID, actor.UserID);
  return completed;
}

Result<CompletedUpload> Service::CompleteChunkedUpload(const ChunkedUploadState& upload,
                                                       const storage::StagedFile& staged, std::string_view deviceID) {
  return StoreAndRecord(
      upload.Path, upload.FolderID, {upload.UserID, std::string(deviceID)}, [&] { return storage_.PutStaged(staged); },
      WriteMode::Upload, upload.BaseVersion == 0 && !upload.IsConflict ? UploadBase::NewFile : UploadBase::Unknown);
}

Result<model::File> Service::GetFileByPath(std::string_view path, std::string_view folderID) {
  // Stored paths begin with "/": one without it names nothing, as ever;
  // other spellings of a stored path find it.
  return fileRepo_.GetByPath(path.starts_with('/') ? paths::CanonicalFilePath(path) : std::string(path), folderID);
}

Result<model::File> Service::StoreInline(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                         std::string_view content) {
  auto stored = FileOf(StoreAndRecord(
      path, folderID, actor,
      [&] {
        StringByteSource source{std::string(content)};
        return storage_.Put(source);
      },
      WriteMode::Inline));
  if (stored) return stored;
  // A batch item shows the text: the row's step is named in it.
  switch (static_cast<Stage>(stored.error().stage)) {
    case Stage::CreateRow:
      return Fail(WrapError("create file", stored.error()));
    case Stage::UpdateRow:
      return Fail(WrapError("update file", stored.error()));
    default:
      return stored;
  }
}

Result<model::File> Service::ApplyTextDelta(std::string_view oldHash, const delta::TextDiffOpList& ops,
                                            std::string_view path, std::string_view folderID,
                                            const model::Actor& actor) {
  auto oldText = ReadText(oldHash, kMaxTextDeltaBytes);
  if (!oldText) return Fail(oldText.error());
  auto newText = delta::ApplyTextDiff(*oldText, ops);
  if (!newText) return Fail(AtStage(Stage::Apply, InvalidError(newText.error().message)));
  std::string().swap(*oldText);
  StringByteSource content(std::move(*newText));
  return CompleteUpload(NormalizeFilePathForFolder(path, folderID), folderID, actor, content);
}

Result<std::unique_ptr<ByteSource>> Service::OpenContent(std::string_view hash, std::string_view userID) {
  if (!access_.CanAccessHash(hash, userID)) return Fail(ForbiddenError("forbidden"));
  auto blob = storage_.Get(hash);
  if (!blob) return Fail(AtStage(Stage::Open, WrapError("open content " + std::string(hash), blob.error())));
  return blob;
}

Result<std::unique_ptr<ContentReader>> Service::ContentToDownload(std::string_view hash, std::string_view userID) {
  if (!access_.CanAccessHash(hash, userID)) return Fail(ForbiddenError("forbidden"));
  std::string context = "open content " + std::string(hash);
  return std::unique_ptr<ContentReader>(std::make_unique<storage::StoredContent>(
      storage_, std::string(hash), [context](Error cause) { return AtStage(Stage::Open, WrapError(context, cause)); }));
}

Result<std::string> Service::ReadText(std::string_view hash, size_t limit) {
  auto blob = storage_.Get(hash);
  if (!blob) return Fail(AtStage(Stage::Open, WrapError("open content " + std::string(hash), blob.error())));
  auto text = ReadAtMost(**blob, limit);
  if (!text) return Fail(AtStage(Stage::Read, WrapError("read content " + std::string(hash), text.error())));
  return text;
}

std::vector<Result<bool>> Service::ContentsStored(std::span<const std::string> hashes) {
  return storage_.ExistsMany(hashes);
}

Result<store::EventPage> Service::ListEvents(std::string_view userID, const EventQuery& query) {
  std::vector<std::string> viewable;
  std::unordered_set<std::string> asked;
  for (const std::string& folderID : query.FolderIDs) {
    if (!asked.insert(folderID).second) continue;
    if (access_.HasFolderPermission(folderID, userID, model::Role::Viewer)) viewable.push_back(folderID);
  }
  if (query.SubtreeID) {
    auto lineage = store::FolderTombstoneRepo(db_).ListLineage(*query.SubtreeID);
    if (!lineage) return Fail(WrapError("read subtree", lineage.error()));
    // Parents come first: each folder's index among those before it.
    std::unordered_map<std::string_view, size_t> indexOf;
    std::vector<TreeFolder> tree;
    tree.reserve(lineage->size());
    for (store::LineageFolder& folder : *lineage) {
      std::optional<size_t> parent;
      if (folder.Facts.ParentID && !tree.empty()) {
        if (auto it = indexOf.find(*folder.Facts.ParentID); it != indexOf.end()) parent = it->second;
      }
      tree.push_back({.ID = std::move(folder.ID), .Parent = parent, .Facts = std::move(folder.Facts)});
      indexOf.emplace(tree.back().ID, tree.size() - 1);
    }
    std::vector<bool> allowed = access_.HasFolderPermissionInTree(userID, tree, model::Role::Viewer);
    for (size_t i = 0; i < tree.size(); ++i) {
      if (allowed[i] && asked.insert(tree[i].ID).second) viewable.push_back(tree[i].ID);
    }
  }
  if (viewable.empty()) return store::EventPage{};
  return eventRepo_.ListPage(query.SinceID, viewable, query.Limit);
}

Result<CompletedUpload> Service::StoreAndRecord(std::string_view rawPath, std::string_view folderID,
                                                const model::Actor& actor,
                                                const std::function<Result<storage::PutResult>()>& store,
                                                WriteMode mode, UploadBase base) {
  const std::string& userID = actor.UserID;
  auto failed = [](Stage stage, Error error) {
    // Not found is kept for the folder that went: a content that could not
    // be read or put is the server's failure.
    if (stage == Stage::Content && error.IsNotFound()) error.kind = ErrorKind::Internal;
    return Fail(AtStage(stage, std::move(error)));
  };
  const std::string_view storing = mode == WriteMode::Inline ? "store content" : "store file";
  if (folderID.empty()) return failed(Stage::Content, InvalidError("folder_id is required"));
  if (auto st = paths::ValidateFilePath(rawPath); !st) return failed(Stage::Content, st.error());
  // An upload's path comes from its upload ID or chunked upload state,
  // where InitUpload already normalised it. Taking the folder's path off the
  // front a second time would move a file whose relative path happens to
  // begin with it ("/docs" holding "/docs/a.txt") onto another file
  // ("/a.txt"), so only the leading "/" of the stored form is made sure of.
  std::string path;
  if (mode == WriteMode::Inline) {
    path = NormalizeFilePathForFolder(rawPath, folderID);
  } else {
    path = paths::CanonicalFilePath(rawPath);
  }

  // The bytes stream without any lock; the blob is checked again below,
  // since a clean-up may have removed an equal blob that Put found present.
  auto put = store();
  if (!put) return failed(Stage::Content, WrapError(storing, put.error()));

  storage::BlobRefs::Hold refs = blobRefs_.HoldRemovals();
  auto stored = storage_.Exists(put->hash);
  if (!stored) return failed(Stage::Content, WrapError(storing, stored.error()));
  if (!*stored && mode == WriteMode::Inline) {
    // Inline bytes are still at hand: put them again, now that no clean-up
    // can take them before the row refers to them.
    put = store();
    if (!put) return failed(Stage::Content, WrapError(storing, put.error()));
    stored = true;
  }
  if (!*stored) {
    return failed(Stage::Content, InternalError(std::string(storing) + ": content " + put->hash +
                                                " was removed before it was referenced"));
  }

  // The row as it is under the write lock decides: a save that another
  // one overtook becomes the next version after it, never a lost update.
  Stage stage = Stage::CreateRow;
  auto written = db_.Write([&](store::Querier& q) -> Result<Written> {
    store::FileRepo files(q);
    auto existing = files.GetByPath(path, folderID);
    if (!existing && !existing.error().IsNotFound()) return Fail(existing.error());
    if (!existing) {
      return CreateFile(q, paths::PathBase(path), path, put->hash, put->size, userID, folderID,
                        model::EventAction::Create);
    }
    if (mode == WriteMode::Inline && existing->Hash == put->hash) {
      return Written{.File = std::move(*existing), .Changed = false};
    }
    // Begun as a new file, and another creation came first: its content
    // goes beside that file, as any save on an outdated base does.
    if (base == UploadBase::NewFile) {
      return CreateConflictCopy(q, path, folderID, put->hash, put->size, userID);
    }
    stage = Stage::UpdateRow;
    return UpdateFile(q, *existing, put->hash, put->size, userID);
  });
  refs.Release();
  if (!written) {
    blobRefs_.CleanupOrphanedBlob(put->hash);  // nothing may be left that no row refers to
    return failed(stage, written.error());
  }
  Announce(*written, folderID, actor);
  return CompletedUpload{.File = std::move(written->File), .ConflictCopy = written->ConflictCopy};
}

Result<Service::Written> Service::CreateFile(store::Querier& q, std::string_view name, std::string_view path,
                                             std::string_view hash, int64_t size, std::string_view userID,
                                             std::string_view folderID, model::EventAction action) {
  // The folder may have gone, or be on its way out, since the caller's
  // role was checked.
  store::FolderRepo folders(q);
  if (auto folder = folders.GetByID(folderID); !folder) {
    if (folder.error().IsNotFound()) return Fail(NotFoundError("folder not found: " + std::string(folderID)));
    return Fail(folder.error());
  }
  store::FileRepo files(q);
  auto created = files.Create(name, path, hash, size, userID, folderID);
  if (!created) return Fail(created.error());
  Written written{.File = std::move(*created)};
  store::EventRepo events(q);
  auto event = RecordIn(events, written.File, folderID, userID, action);
  if (!event) return Fail(event.error());
  written.Event = std::move(*event);
  written.ConflictCopy = action == model::EventAction::Conflict;
  return written;
}

Result<Service::Written> Service::UpdateFile(store::Querier& q, const model::File& file, std::string_view hash,
                                             int64_t size, std::string_view userID) {
  store::FileVersionRepo versions(q);
  if (auto st = versions.Save(file.ID, file.Version, file.Hash, file.Size, userID); !st) {
    return Fail(WrapError(fmt::format("save snapshot of file {} v{}", file.ID, file.Version), st.error()));
  }
  store::FileRepo files(q);
  auto updated = files.Update(file.ID, hash, size);
  if (!updated) return Fail(updated.error());
  // The content it replaced stays: the snapshot just saved refers to it.
  Written written{.File = std::move(*updated)};
  store::EventRepo events(q);
  auto event = RecordIn(events, written.File, file.FolderID, userID, model::EventAction::Update);
  if (!event) return Fail(event.error());
  written.Event = std::move(*event);
  return written;
}

Result<Service::Written> Service::CreateConflictCopy(store::Querier& q, std::string_view path,
                                                     std::string_view folderID, std::string_view hash, int64_t size,
                                                     std::string_view userID) {
  store::FileRepo files(q);
  auto free = FreeConflictCopy(files, path, folderID, ResolveUserName(userID), Timestamp::Now());
  if (!free) return Fail(free.error());
  return CreateFile(q, free->name, free->path, hash, size, userID, folderID, model::EventAction::Conflict);
}

void Service::Announce(const Written& written, std::string_view folderID, const model::Actor& actor) {
  if (!written.Changed) return;
  (void)merkle_.InvalidateFolder(folderID);
  Broadcast(written.Event, folderID, actor);  // none when the event was not kept
}

Status Service::DeleteFile(std::string_view rawPath, std::string_view folderID, const model::Actor& actor) {
  std::string path = NormalizeFilePathForFolder(rawPath, folderID);
  return DeleteFound(folderID, actor, [&](store::FileRepo& files) { return files.GetByPath(path, folderID); });
}

Status Service::DeleteFileByID(std::string_view fileID, std::string_view folderID, const model::Actor& actor) {
  return DeleteFound(folderID, actor, [&](store::FileRepo& files) -> Result<model::File> {
    auto file = files.GetByID(fileID);
    // Back from the trash into another folder since the caller's check.
    if (file && file->FolderID != folderID) return Fail(NotFoundError("it is in another folder now"));
    return file;
  });
}

Result<model::File> Service::GetFile(std::string_view id) { return fileRepo_.GetByID(id); }

Status Service::DeleteFound(std::string_view folderID, const model::Actor& actor,
                            const std::function<Result<model::File>(store::FileRepo&)>& lookUp) {
  struct Deleted {
    model::File File;
    std::optional<model::SyncEvent> Event;
  };
  // The trash entry, the row and the event commit together: a file is
  // never gone without its entry nor unlogged, and a failed deletion
  // changes nothing.
  const std::string& userID = actor.UserID;
  auto deleted = db_.Write([&](store::Querier& q) -> Result<Deleted> {
    store::FileRepo files(q);
    // Whatever stopped the look-up, the file is not found: that is the
    // answer callers give, and the cause stays in the text.
    auto file = lookUp(files);
    if (!file) return Fail(NotFoundError("file not found: " + file.error().message));
    Deleted done{.File = std::move(*file)};
    store::FolderRepo folders(q);
    auto folder = folders.GetByID(folderID);
    // A folder being deleted takes its files into the trash itself.
    if (!folder && folder.error().IsNotFound()) return Fail(NotFoundError("file not found: folder is gone"));
    if (!folder) return Fail(InternalError("delete file: read folder: " + folder.error().message));
    store::TrashRepo trash(q);
    if (auto moved = trash::MoveFileToTrash(trash, done.File, userID, folder->OwnerID); !moved) {
      Logf("[trash] failed to move file {} to trash: {}", done.File.ID, moved.error().message);
      return Fail(InternalError("delete file: trash entry: " + moved.error().message));
    }
    if (auto st = files.Delete(done.File.ID); !st) return Fail(InternalError("delete file: " + st.error().message));
    store::EventRepo events(q);
    model::SyncEvent event{.FileID = std::nullopt,
                           .FolderID = std::string(folderID),
                           .UserID = std::string(userID),
                           .Action = model::EventAction::Delete,
                           .Path = done.File.Path,
                           .Metadata = ""};
    auto stored = events.Create(event);
    if (!stored) return Fail(InternalError("delete file: record event: " + stored.error().message));
    done.Event = std::move(*stored);
    return done;
  });
  if (!deleted) return Fail(deleted.error());
  (void)merkle_.InvalidateFolder(folderID);
  Broadcast(deleted->Event, folderID, actor);
  return {};
}

std::optional<model::SyncEvent> Service::RecordEvent(const model::File& file, std::string_view folderID,
                                                     std::string_view userID, model::EventAction action) {
  auto recorded = RecordIn(eventRepo_, file, folderID, userID, action);
  (void)merkle_.InvalidateFolder(folderID);
  if (!recorded) return std::nullopt;
  return std::move(*recorded);
}

void Service::RecordEventAndBroadcast(const model::File& file, std::string_view folderID, const model::Actor& actor,
                                      model::EventAction action) {
  Broadcast(RecordEvent(file, folderID, actor.UserID, action), folderID, actor);
}

Result<Service::ConflictCopy> Service::FreeConflictCopy(store::FileRepo& files, std::string_view path,
                                                        std::string_view folderID, std::string_view userName,
                                                        const Timestamp& when) {
  const std::string dir = paths::PathDir(path);
  for (int copy = 1; copy <= kMaxConflictCopies; ++copy) {
    std::string name = GenerateConflictName(paths::PathBase(path), userName, when, copy);
    std::string candidate = dir == "/" ? std::string() : dir;
    candidate.append("/").append(name);
    auto taken = files.GetByPath(candidate, folderID);
    if (!taken && !taken.error().IsNotFound()) return Fail(taken.error());
    if (!taken) return ConflictCopy{std::move(name), std::move(candidate)};
  }
  return Fail(InternalError("no free conflict name for " + std::string(path)));
}

void Service::Broadcast(const std::optional<model::SyncEvent>& event, std::string_view folderID,
                        const model::Actor& actor) {
  if (event && hub_ != nullptr) hub_->BroadcastFileChange(*event, folderID, actor.DeviceID);
}

std::string Service::ResolveUserName(std::string_view userID) {
  if (auto user = userRepo_.GetByID(userID)) {
    if (!user->Name.empty()) return user->Name;
    if (!user->Email.empty()) return user->Email;
  }
  return std::string(userID.substr(0, 8));
}

}  // namespace fernlow::sync
