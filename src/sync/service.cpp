#include "sync/service.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "model/enums.h"
#include "trash/trash_entries.h"

namespace fernlow::sync {

namespace {

// The OS metadata names, lower case.
constexpr std::array<std::string_view, 3> kOSMetadataFiles = {".ds_store", "thumbs.db", "desktop.ini"};

// Copy numbers tried for conflict copies of one file within one second.
constexpr int kMaxConflictCopies = 1000;

// The first failure of the path's text itself: valid UTF-8 throughout, and
// no C0 or C1 control character (NUL is told apart before) nor DEL, which
// could forge lines in logs and listings.
std::optional<std::string_view> TextFault(std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    if (r.rune == kReplacementChar && r.size == 1) return "path is not valid UTF-8";
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return "path contains a control character";
    rest.remove_prefix(r.size);
  }
  return std::nullopt;
}

// A text double-quoted the way error messages show names: quotes and
// backslashes escaped, control characters and bytes that are not UTF-8 as
// escapes, other characters as they are.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (r.rune == kReplacementChar && r.size == 1 && b >= 0x80) {
      out += fmt::format("\\x{:02x}", b);
    } else if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune < 0x20 || r.rune == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.rune));
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

// "YYYY-MM-DD hh:mm:ss" of the instant in the local zone.
std::string LocalClockText(const Timestamp& when) {
  Timestamp whole{when.unixSeconds, 0, when.ToLocal().offsetSeconds};
  return FormatDbTime(whole).substr(0, 19);
}

}  // namespace

// ---- paths ----

bool IsOsMetadataFile(std::string_view name) {
  std::string lower = ToLowerUnicode(name);
  for (std::string_view m : kOSMetadataFiles) {
    if (lower == m) return true;
  }
  return lower.starts_with("._");
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view seg : parts) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Status ValidateFilePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(InvalidError("path contains null byte"));
  if (path.size() > kMaxPathBytes) return Fail(InvalidError(fmt::format("path is longer than {} bytes", kMaxPathBytes)));
  if (auto fault = TextFault(path)) return Fail(InvalidError(std::string(*fault)));
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") {
      return Fail(InvalidError("path contains '..' traversal segment"));
    }
    start = slash + 1;
  }
  std::string base = PathBase(path);
  if (IsOsMetadataFile(base)) return Fail(InvalidError("OS metadata file " + Quoted(base) + " is not allowed"));
  return {};
}

std::string GenerateConflictName(std::string_view name, std::string_view userName, const Timestamp& when,
                                 int copy) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string number = copy >= 2 ? fmt::format(" ({})", copy) : std::string();
  return fmt::format("{} (conflict - {} - {}){}{}", stem, userName, LocalClockText(when), number, ext);
}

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

Service::Service(store::Querier& db, storage::StorageBackend& storage, storage::BlobRefs& blobRefs,
                 ChunkedUploadManager& chunkedMgr, MerkleService& merkle, ServiceOptions options)
    : fileRepo_(db),
      folderRepo_(db),
      eventRepo_(db),
      access_(db),
      storage_(storage),
      blobRefs_(blobRefs),
      hub_(options.notifier),
      chunkedMgr_(chunkedMgr),
      merkle_(merkle) {
  if (options.versionHistory) versionRepo_.emplace(db);
  if (options.userNames) userRepo_.emplace(db);
  if (options.trash) trashRepo_.emplace(db);
}

std::string Service::NormalizeFilePathForFolder(std::string_view path, std::string_view folderID) {
  std::string result(path);
  if (auto folder = folderRepo_.GetByID(folderID)) {
    std::string_view prefix = folder->Path;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (!prefix.empty() && path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      result = std::string(path.substr(prefix.size()));
    }
  }
  if (!result.starts_with('/')) result.insert(0, "/");
  return result;
}

Result<UploadInit> Service::InitUpload(std::string_view userID, const UploadInitRequest& request) {
  // No role can be checked on an empty folder, and no row can be made in it.
  if (request.FolderID.empty()) return Fail(InvalidError("folder_id is required"));
  if (request.Size < 0) return Fail(InvalidError(fmt::format("invalid size {}", request.Size)));
  if (auto st = ValidateFilePath(request.Path); !st) return Fail(st.error());
  std::string path = NormalizeFilePathForFolder(request.Path, request.FolderID);
  const std::string& folderID = request.FolderID;

  // From the presence check to the row that refers to the content, no blob
  // clean-up may remove it.
  storage::BlobRefs::Hold refs = blobRefs_.HoldRemovals();
  auto stored = storage_.Exists(request.Hash);
  if (!stored) return Fail(stored.error());
  bool present = *stored && access_.CanAccessHash(request.Hash, userID);
  auto existing = fileRepo_.GetByPath(path, folderID);

  if (existing && request.BaseVersion != existing->Version) {
    const std::string userName = ResolveUserName(userID);
    const Timestamp now = Timestamp::Now();
    for (int from = 1;;) {
      auto free = FreeConflictCopy(path, folderID, userName, now, from);
      if (!free) return Fail(free.error());
      if (!present) {
        // The copy's content must come in one request; no chunked state.
        return UploadInit{{.Status = UploadStatusConflictUpload,
                           .UploadID = MakeUploadId(kConflictIDPrefix, folderID, free->path)},
                          std::nullopt};
      }
      auto copy = fileRepo_.Create(free->name, free->path, request.Hash, request.Size, userID, folderID);
      // A concurrent copy took the name between the look-up and the insert.
      if (!copy && store::IsUniqueViolation(copy.error())) {
        from = free->copy + 1;
        continue;
      }
      refs.unlock();
      if (!copy) return Fail(copy.error());
      RecordEventAndBroadcast(*copy, folderID, userID, model::EventConflict);
      return UploadInit{{.Status = UploadStatusConflict, .FileID = copy->ID}, std::move(*copy)};
    }
  }

  if (existing && present) {
    if (existing->Hash == request.Hash) {
      return UploadInit{{.Status = UploadStatusExists, .FileID = existing->ID}, std::move(*existing)};
    }
    // New content the store already holds: a new version without an upload.
    // The old blob stays (the snapshot refers to it).
    SaveVersionSnapshot(*existing, userID);
    auto updated = fileRepo_.Update(existing->ID, request.Hash, request.Size);
    refs.unlock();
    if (!updated) return Fail(updated.error());
    RecordEventAndBroadcast(*updated, folderID, userID, model::EventUpdate);
    return UploadInit{{.Status = UploadStatusExists, .FileID = updated->ID}, std::move(*updated)};
  }

  if (!present) {
    refs.unlock();
    std::string uploadID = MakeUploadId(kUploadIDPrefix, folderID, path);
    int64_t chunkSize = request.ChunkSize > 0 ? request.ChunkSize : ChunkedUploadManager::kDefaultChunkSize;
    if (chunkSize < request.Size) {
      auto state = chunkedMgr_.CreateUpload(uploadID, folderID, path, std::string(userID), request.Hash, request.Size,
                                           chunkSize, request.BaseVersion, false);
      if (!state) return Fail(WrapError("create chunked upload", state.error()));
      return UploadInit{{.Status = UploadStatusUpload,
                         .UploadID = uploadID,
                         .ChunkSize = state->ChunkSize,
                         .TotalChunks = state->TotalChunks},
                        std::nullopt};
    }
    return UploadInit{{.Status = UploadStatusUpload, .UploadID = uploadID}, std::nullopt};
  }

  // Present content, no file at the path yet.
  auto created = fileRepo_.Create(PathBase(path), path, request.Hash, request.Size, userID, folderID);
  refs.unlock();
  if (!created) return Fail(created.error());
  RecordEventAndBroadcast(*created, folderID, userID, model::EventCreate);
  return UploadInit{{.Status = UploadStatusExists, .FileID = created->ID}, std::move(*created)};
}

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, std::string_view userID,
                                            ByteSource& stream) {
  return WithoutStage(StoreAndRecord(path, folderID, userID, [&] { return storage_.Put(stream); }));
}

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, std::string_view userID,
                                            const storage::StagedFile& staged) {
  return WithoutStage(StoreAndRecord(path, folderID, userID, [&] { return storage_.PutStaged(staged); }));
}

StoreResult Service::StoreFile(std::string_view path, std::string_view folderID, std::string_view userID,
                               ByteSource& stream) {
  return StoreAndRecord(path, folderID, userID, [&] { return storage_.Put(stream); });
}

StoreResult Service::StoreFile(std::string_view path, std::string_view folderID, std::string_view userID,
                               const storage::StagedFile& staged) {
  return StoreAndRecord(path, folderID, userID, [&] { return storage_.PutStaged(staged); });
}

Result<model::File> Service::GetFileByPath(std::string_view path, std::string_view folderID) {
  return fileRepo_.GetByPath(path, folderID);
}

StoreResult Service::StoreInline(std::string_view path, std::string_view folderID, std::string_view userID,
                                 std::string_view content) {
  return StoreAndRecord(
      path, folderID, userID,
      [&] {
        StringByteSource source{std::string(content)};
        return storage_.Put(source);
      },
      WriteMode::Inline);
}

StoreResult Service::StoreAndRecord(std::string_view rawPath, std::string_view folderID, std::string_view userID,
                                    const std::function<Result<storage::PutResult>()>& store, WriteMode mode) {
  auto failed = [](StoreStage stage, Error error) { return std::unexpected(StoreFailure{stage, std::move(error)}); };
  const std::string_view storing = mode == WriteMode::Inline ? "store content" : "store file";
  if (folderID.empty()) return failed(StoreStage::Content, InvalidError("folder_id is required"));
  if (auto st = ValidateFilePath(rawPath); !st) return failed(StoreStage::Content, st.error());
  // An upload's path comes from its upload ID or chunked upload state,
  // where InitUpload already normalised it. Taking the folder's path off the
  // front a second time would move a file whose relative path happens to
  // begin with it ("/docs" holding "/docs/a.txt") onto another file
  // ("/a.txt"), so only the leading "/" of the stored form is made sure of.
  std::string path;
  if (mode == WriteMode::Inline) {
    path = NormalizeFilePathForFolder(rawPath, folderID);
  } else {
    path = rawPath;
    if (!path.starts_with('/')) path.insert(0, "/");
  }

  // The bytes stream without any lock; the blob is checked again below,
  // since a clean-up may have removed an equal blob that Put found present.
  auto put = store();
  if (!put) return failed(StoreStage::Content, WrapError(storing, put.error()));

  storage::BlobRefs::Hold refs = blobRefs_.HoldRemovals();
  auto stored = storage_.Exists(put->hash);
  if (!stored) return failed(StoreStage::Content, WrapError(storing, stored.error()));
  if (!*stored && mode == WriteMode::Inline) {
    // Inline bytes are still at hand: put them again, now that no clean-up
    // can take them before the row refers to them.
    put = store();
    if (!put) return failed(StoreStage::Content, WrapError(storing, put.error()));
    stored = true;
  }
  if (!*stored) {
    return failed(StoreStage::Content, InternalError(std::string(storing) + ": content " + put->hash +
                                                     " was removed before it was referenced"));
  }

  auto existing = fileRepo_.GetByPath(path, folderID);
  if (existing && mode == WriteMode::Inline && existing->Hash == put->hash) return std::move(*existing);
  if (!existing) {
    auto created = fileRepo_.Create(PathBase(path), path, put->hash, put->size, userID, folderID);
    refs.unlock();
    if (!created) {
      blobRefs_.CleanupOrphanedBlob(put->hash);  // nothing may be left that no row refers to
      return failed(StoreStage::CreateRow, created.error());
    }
    RecordEventAndBroadcast(*created, folderID, userID, model::EventCreate);
    return std::move(*created);
  }

  std::string oldHash = existing->Hash;
  SaveVersionSnapshot(*existing, userID);
  auto updated = fileRepo_.Update(existing->ID, put->hash, put->size);
  refs.unlock();
  if (!updated) {
    if (put->hash != oldHash) blobRefs_.CleanupOrphanedBlob(put->hash);
    return failed(StoreStage::UpdateRow, updated.error());
  }
  if (put->hash != oldHash) blobRefs_.CleanupOrphanedBlob(oldHash);
  RecordEventAndBroadcast(*updated, folderID, userID, model::EventUpdate);
  return std::move(*updated);
}

Status Service::DeleteFile(std::string_view rawPath, std::string_view folderID, std::string_view userID) {
  std::string path = NormalizeFilePathForFolder(rawPath, folderID);
  // Whatever stopped the look-up, the file is not found: that is the
  // answer callers give, and the cause stays in the text.
  auto file = fileRepo_.GetByPath(path, folderID);
  if (!file) return Fail(NotFoundError("file not found: " + file.error().message));

  // The trash entry is written before the row goes, so that the blob it
  // names is referenced at every moment. Should it fail, the blob is kept:
  // the row and its versions go, but the content is not destroyed.
  std::optional<model::TrashItem> entry;
  bool keepBlob = false;
  if (trashRepo_) {
    if (auto moved = trash::MoveFileToTrash(*trashRepo_, *file, userID)) {
      entry = std::move(*moved);
    } else {
      Logf("[trash] failed to move file {} to trash: {}", file->ID, moved.error().message);
      keepBlob = true;
    }
  }

  // The row before its versions: a failed deletion then leaves the file
  // with its whole history, and the trash entry is taken back.
  if (auto st = fileRepo_.Delete(file->ID); !st) {
    if (entry) (void)trashRepo_->Delete(entry->ID);
    return Fail(InternalError("delete file: " + st.error().message));
  }
  if (versionRepo_) {
    if (auto st = versionRepo_->DeleteByFileID(file->ID); !st) {
      Logf("[version] failed to clean up versions for file {}: {}", file->ID, st.error().message);
    }
  }
  if (!keepBlob) blobRefs_.CleanupOrphanedBlob(file->Hash);

  model::SyncEvent event{.FileID = std::nullopt,
                         .FolderID = std::string(folderID),
                         .UserID = std::string(userID),
                         .Action = model::EventDelete,
                         .Path = path,
                         .Metadata = ""};
  std::optional<model::SyncEvent> recorded;
  if (auto stored = eventRepo_.Create(event)) recorded = std::move(*stored);
  (void)merkle_.InvalidateFolder(folderID);
  Broadcast(recorded, folderID);
  return {};
}

std::optional<model::SyncEvent> Service::RecordEvent(const model::File& file, std::string_view folderID,
                                                     std::string_view userID, std::string_view action) {
  model::SyncEvent event{.FileID = file.ID,
                         .FolderID = std::string(folderID),
                         .UserID = std::string(userID),
                         .Action = std::string(action),
                         .Path = file.Path,
                         .Metadata = ""};
  std::optional<model::SyncEvent> recorded;
  if (auto stored = eventRepo_.Create(event)) recorded = std::move(*stored);
  (void)merkle_.InvalidateFolder(folderID);
  return recorded;
}

void Service::RecordEventAndBroadcast(const model::File& file, std::string_view folderID, std::string_view userID,
                                      std::string_view action) {
  Broadcast(RecordEvent(file, folderID, userID, action), folderID);
}

Result<Service::ConflictCopy> Service::FreeConflictCopy(std::string_view path, std::string_view folderID,
                                                        std::string_view userName, const Timestamp& when, int from) {
  const std::string dir = PathDir(path);
  for (int copy = from; copy <= kMaxConflictCopies; ++copy) {
    std::string name = GenerateConflictName(PathBase(path), userName, when, copy);
    std::string candidate = dir == "/" ? std::string() : dir;
    candidate.append("/").append(name);
    auto taken = fileRepo_.GetByPath(candidate, folderID);
    if (!taken && !taken.error().IsNotFound()) return Fail(taken.error());
    if (!taken) return ConflictCopy{std::move(name), std::move(candidate), copy};
  }
  return Fail(ConflictError("no free conflict name for " + std::string(path)));
}

void Service::Broadcast(const std::optional<model::SyncEvent>& event, std::string_view folderID) {
  if (event && hub_ != nullptr) hub_->BroadcastFileChange(*event, folderID);
}

void Service::SaveVersionSnapshot(const model::File& file, std::string_view updatedBy) {
  if (!versionRepo_) return;
  if (auto st = versionRepo_->Save(file.ID, file.Version, file.Hash, file.Size, updatedBy); !st) {
    Logf("[version] failed to save snapshot for file {} v{}: {}", file.ID, file.Version, st.error().message);
  }
}

std::string Service::ResolveUserName(std::string_view userID) {
  if (userRepo_) {
    if (auto user = userRepo_->GetByID(userID)) {
      if (!user->Name.empty()) return user->Name;
      if (!user->Email.empty()) return user->Email;
    }
  }
  return std::string(userID.substr(0, 8));
}

}  // namespace fernlow::sync
