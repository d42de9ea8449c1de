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
std::optional<std::string_view> textFault(std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    DecodedRune r = decodeRune(rest);
    if (r.rune == kReplacementChar && r.size == 1) return "path is not valid UTF-8";
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return "path contains a control character";
    rest.remove_prefix(r.size);
  }
  return std::nullopt;
}

// A text double-quoted the way error messages show names: quotes and
// backslashes escaped, control characters and bytes that are not UTF-8 as
// escapes, other characters as they are.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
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

// "/"-separated cleaning of a rooted path: empty and "." segments dropped,
// ".." taking away the segment before it (never above the root).
std::string cleanRooted(std::string_view path) {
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

// "YYYY-MM-DD hh:mm:ss" of the instant in the local zone.
std::string localClockText(const Timestamp& when) {
  Timestamp whole{when.unixSeconds, 0, when.toLocal().offsetSeconds};
  return formatDbTime(whole).substr(0, 19);
}

}  // namespace

// ---- paths ----

bool isOSMetadataFile(std::string_view name) {
  std::string lower = toLowerUnicode(name);
  for (std::string_view m : kOSMetadataFiles) {
    if (lower == m) return true;
  }
  return lower.starts_with("._");
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanRooted(path.substr(0, slash + 1));
}

Status validateFilePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(InvalidError("path contains null byte"));
  if (path.size() > kMaxPathBytes) return fail(InvalidError(fmt::format("path is longer than {} bytes", kMaxPathBytes)));
  if (auto fault = textFault(path)) return fail(InvalidError(std::string(*fault)));
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") {
      return fail(InvalidError("path contains '..' traversal segment"));
    }
    start = slash + 1;
  }
  std::string base = pathBase(path);
  if (isOSMetadataFile(base)) return fail(InvalidError("OS metadata file " + quoted(base) + " is not allowed"));
  return {};
}

std::string generateConflictName(std::string_view name, std::string_view userName, const Timestamp& when,
                                 int copy) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string number = copy >= 2 ? fmt::format(" ({})", copy) : std::string();
  return fmt::format("{} (conflict - {} - {}){}{}", stem, userName, localClockText(when), number, ext);
}

// ---- upload identifiers ----

std::string makeUploadID(std::string_view kind, std::string_view folderID, std::string_view path) {
  return fmt::format("{}:{}:{}", kind, folderID, path);
}

std::optional<UploadID> parseUploadID(std::string_view uploadID) {
  size_t first = uploadID.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = uploadID.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return UploadID{std::string(uploadID.substr(0, first)), std::string(uploadID.substr(first + 1, second - first - 1)),
                  std::string(uploadID.substr(second + 1))};
}

// ---- request and answer records ----

void bindUploadInitRequest(JsonFields& fields, UploadInitRequest& request) {
  fields.text("path", request.Path)
      .text("folder_id", request.FolderID)
      .text("hash", request.Hash)
      .integer("size", request.Size)
      .integer("base_version", request.BaseVersion)
      .integer("chunk_size", request.ChunkSize);
}

boost::json::object toJson(const UploadInitResponse& response) {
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
    : fileRepo(db),
      folderRepo(db),
      eventRepo(db),
      access(db),
      storage(storage),
      blobRefs_(blobRefs),
      hub(options.notifier),
      chunkedMgr(chunkedMgr),
      merkle(merkle) {
  if (options.versionHistory) versionRepo.emplace(db);
  if (options.userNames) userRepo.emplace(db);
  if (options.trash) trashRepo.emplace(db);
}

std::string Service::normalizeFilePathForFolder(std::string_view path, std::string_view folderID) {
  std::string result(path);
  if (auto folder = folderRepo.GetByID(folderID)) {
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
  if (request.FolderID.empty()) return fail(InvalidError("folder_id is required"));
  if (request.Size < 0) return fail(InvalidError(fmt::format("invalid size {}", request.Size)));
  if (auto st = validateFilePath(request.Path); !st) return fail(st.error());
  std::string path = normalizeFilePathForFolder(request.Path, request.FolderID);
  const std::string& folderID = request.FolderID;

  // From the presence check to the row that refers to the content, no blob
  // clean-up may remove it.
  storage::BlobRefs::Hold refs = blobRefs_.HoldRemovals();
  auto stored = storage.Exists(request.Hash);
  if (!stored) return fail(stored.error());
  bool present = *stored && access.CanAccessHash(request.Hash, userID);
  auto existing = fileRepo.GetByPath(path, folderID);

  if (existing && request.BaseVersion != existing->Version) {
    const std::string userName = resolveUserName(userID);
    const Timestamp now = Timestamp::now();
    for (int from = 1;;) {
      auto free = freeConflictCopy(path, folderID, userName, now, from);
      if (!free) return fail(free.error());
      if (!present) {
        // The copy's content must come in one request; no chunked state.
        return UploadInit{{.Status = UploadStatusConflictUpload,
                           .UploadID = makeUploadID(kConflictIDPrefix, folderID, free->path)},
                          std::nullopt};
      }
      auto copy = fileRepo.Create(free->name, free->path, request.Hash, request.Size, userID, folderID);
      // A concurrent copy took the name between the look-up and the insert.
      if (!copy && store::IsUniqueViolation(copy.error())) {
        from = free->copy + 1;
        continue;
      }
      refs.unlock();
      if (!copy) return fail(copy.error());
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
    saveVersionSnapshot(*existing, userID);
    auto updated = fileRepo.Update(existing->ID, request.Hash, request.Size);
    refs.unlock();
    if (!updated) return fail(updated.error());
    RecordEventAndBroadcast(*updated, folderID, userID, model::EventUpdate);
    return UploadInit{{.Status = UploadStatusExists, .FileID = updated->ID}, std::move(*updated)};
  }

  if (!present) {
    refs.unlock();
    std::string uploadID = makeUploadID(kUploadIDPrefix, folderID, path);
    int64_t chunkSize = request.ChunkSize > 0 ? request.ChunkSize : ChunkedUploadManager::kDefaultChunkSize;
    if (chunkSize < request.Size) {
      auto state = chunkedMgr.CreateUpload(uploadID, folderID, path, std::string(userID), request.Hash, request.Size,
                                           chunkSize, request.BaseVersion, false);
      if (!state) return fail(wrapError("create chunked upload", state.error()));
      return UploadInit{{.Status = UploadStatusUpload,
                         .UploadID = uploadID,
                         .ChunkSize = state->ChunkSize,
                         .TotalChunks = state->TotalChunks},
                        std::nullopt};
    }
    return UploadInit{{.Status = UploadStatusUpload, .UploadID = uploadID}, std::nullopt};
  }

  // Present content, no file at the path yet.
  auto created = fileRepo.Create(pathBase(path), path, request.Hash, request.Size, userID, folderID);
  refs.unlock();
  if (!created) return fail(created.error());
  RecordEventAndBroadcast(*created, folderID, userID, model::EventCreate);
  return UploadInit{{.Status = UploadStatusExists, .FileID = created->ID}, std::move(*created)};
}

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, std::string_view userID,
                                            ByteSource& stream) {
  return completeUpload(path, folderID, userID, [&] { return storage.Put(stream); });
}

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, std::string_view userID,
                                            const storage::StagedFile& staged) {
  return completeUpload(path, folderID, userID, [&] { return storage.PutStaged(staged); });
}

Result<model::File> Service::completeUpload(std::string_view rawPath, std::string_view folderID,
                                            std::string_view userID,
                                            const std::function<Result<storage::PutResult>()>& store) {
  if (folderID.empty()) return fail(InvalidError("folder_id is required"));
  if (auto st = validateFilePath(rawPath); !st) return fail(st.error());
  // The path comes from an upload ID or a chunked upload's state, where
  // InitUpload already normalised it. Taking the folder's path off the front
  // a second time would move a file whose relative path happens to begin
  // with it ("/docs" holding "/docs/a.txt") onto another file ("/a.txt"), so
  // only the leading "/" of the stored form is made sure of.
  std::string path(rawPath);
  if (!path.starts_with('/')) path.insert(0, "/");

  // The bytes stream without any lock; the blob is checked again below,
  // since a clean-up may have removed an equal blob that Put found present.
  auto put = store();
  if (!put) return fail(wrapError("store file", put.error()));

  storage::BlobRefs::Hold refs = blobRefs_.HoldRemovals();
  auto stored = storage.Exists(put->hash);
  if (!stored) return fail(wrapError("store file", stored.error()));
  if (!*stored) return fail(InternalError("store file: content " + put->hash + " was removed before it was referenced"));

  auto existing = fileRepo.GetByPath(path, folderID);
  if (!existing) {
    auto created = fileRepo.Create(pathBase(path), path, put->hash, put->size, userID, folderID);
    refs.unlock();
    if (!created) {
      blobRefs_.CleanupOrphanedBlob(put->hash);  // nothing may be left that no row refers to
      return fail(created.error());
    }
    RecordEventAndBroadcast(*created, folderID, userID, model::EventCreate);
    return created;
  }

  std::string oldHash = existing->Hash;
  saveVersionSnapshot(*existing, userID);
  auto updated = fileRepo.Update(existing->ID, put->hash, put->size);
  refs.unlock();
  if (!updated) {
    if (put->hash != oldHash) blobRefs_.CleanupOrphanedBlob(put->hash);
    return fail(updated.error());
  }
  if (put->hash != oldHash) blobRefs_.CleanupOrphanedBlob(oldHash);
  RecordEventAndBroadcast(*updated, folderID, userID, model::EventUpdate);
  return updated;
}

Status Service::DeleteFile(std::string_view rawPath, std::string_view folderID, std::string_view userID) {
  std::string path = normalizeFilePathForFolder(rawPath, folderID);
  // Whatever stopped the look-up, the file is not found: that is the
  // answer callers give, and the cause stays in the text.
  auto file = fileRepo.GetByPath(path, folderID);
  if (!file) return fail(NotFoundError("file not found: " + file.error().message));

  // The trash entry is written before the row goes, so that the blob it
  // names is referenced at every moment. Should it fail, the blob is kept:
  // the row and its versions go, but the content is not destroyed.
  std::optional<model::TrashItem> entry;
  bool keepBlob = false;
  if (trashRepo) {
    if (auto moved = trash::MoveFileToTrash(*trashRepo, *file, userID)) {
      entry = std::move(*moved);
    } else {
      logf("[trash] failed to move file {} to trash: {}", file->ID, moved.error().message);
      keepBlob = true;
    }
  }

  // The row before its versions: a failed deletion then leaves the file
  // with its whole history, and the trash entry is taken back.
  if (auto st = fileRepo.Delete(file->ID); !st) {
    if (entry) (void)trashRepo->Delete(entry->ID);
    return fail(InternalError("delete file: " + st.error().message));
  }
  if (versionRepo) {
    if (auto st = versionRepo->DeleteByFileID(file->ID); !st) {
      logf("[version] failed to clean up versions for file {}: {}", file->ID, st.error().message);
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
  if (auto stored = eventRepo.Create(event)) recorded = std::move(*stored);
  (void)merkle.InvalidateFolder(folderID);
  broadcast(recorded, folderID);
  return {};
}

std::optional<model::SyncEvent> Service::recordEvent(const model::File& file, std::string_view folderID,
                                                     std::string_view userID, std::string_view action) {
  model::SyncEvent event{.FileID = file.ID,
                         .FolderID = std::string(folderID),
                         .UserID = std::string(userID),
                         .Action = std::string(action),
                         .Path = file.Path,
                         .Metadata = ""};
  std::optional<model::SyncEvent> recorded;
  if (auto stored = eventRepo.Create(event)) recorded = std::move(*stored);
  (void)merkle.InvalidateFolder(folderID);
  return recorded;
}

void Service::RecordEventAndBroadcast(const model::File& file, std::string_view folderID, std::string_view userID,
                                      std::string_view action) {
  broadcast(recordEvent(file, folderID, userID, action), folderID);
}

Result<Service::ConflictCopy> Service::freeConflictCopy(std::string_view path, std::string_view folderID,
                                                        std::string_view userName, const Timestamp& when, int from) {
  const std::string dir = pathDir(path);
  for (int copy = from; copy <= kMaxConflictCopies; ++copy) {
    std::string name = generateConflictName(pathBase(path), userName, when, copy);
    std::string candidate = dir == "/" ? "/" + name : dir + "/" + name;
    auto taken = fileRepo.GetByPath(candidate, folderID);
    if (!taken && !taken.error().IsNotFound()) return fail(taken.error());
    if (!taken) return ConflictCopy{std::move(name), std::move(candidate), copy};
  }
  return fail(ConflictError("no free conflict name for " + std::string(path)));
}

void Service::broadcast(const std::optional<model::SyncEvent>& event, std::string_view folderID) {
  if (event && hub != nullptr) hub->BroadcastFileChange(*event, folderID);
}

void Service::saveVersionSnapshot(const model::File& file, std::string_view updatedBy) {
  if (!versionRepo) return;
  if (auto st = versionRepo->Save(file.ID, file.Version, file.Hash, file.Size, updatedBy); !st) {
    logf("[version] failed to save snapshot for file {} v{}: {}", file.ID, file.Version, st.error().message);
  }
}

std::string Service::resolveUserName(std::string_view userID) {
  if (userRepo) {
    if (auto user = userRepo->GetByID(userID)) {
      if (!user->Name.empty()) return user->Name;
      if (!user->Email.empty()) return user->Email;
    }
  }
  return std::string(userID.substr(0, 8));
}

}  // namespace fernlow::sync
