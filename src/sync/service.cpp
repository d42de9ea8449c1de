#include "sync/service.h"

#include <array>
#include <set>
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

// The file's change in the event log (metadata ""); a failure to log is
// ignored and gives nullopt. Inside a write transaction a failed insert
// undoes only itself.
std::optional<model::SyncEvent> RecordIn(store::EventRepo& events, const model::File& file, std::string_view folderID,
                                         std::string_view userID, std::string_view action) {
  model::SyncEvent event{.FileID = file.ID,
                         .FolderID = std::string(folderID),
                         .UserID = std::string(userID),
                         .Action = std::string(action),
                         .Path = file.Path,
                         .Metadata = ""};
  auto stored = events.Create(event);
  if (!stored) return std::nullopt;
  return std::move(*stored);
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

std::string CanonicalFilePath(std::string_view path) {
  std::string out;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.append("/").append(seg);
    start = slash + 1;
  }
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
  // A Windows client splits at backslashes too: ".." between them would
  // climb out of its sync root.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find_first_of("/\\", start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") {
      return Fail(InvalidError("path contains '..' traversal segment"));
    }
    start = slash + 1;
  }
  std::string base = PathBase(path);
  if (IsOsMetadataFile(base)) return Fail(InvalidError("OS metadata file " + Quoted(base) + " is not allowed"));
  // Stored paths name a file: something must be left once "." and empty
  // segments go, and a trailing "/" would name a folder.
  if (CanonicalFilePath(path) == "/") return Fail(InvalidError("path names no file"));
  if (path.ends_with('/')) return Fail(InvalidError("path ends in '/'"));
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

Service::Service(store::Database& db, storage::StorageBackend& storage, storage::BlobRefs& blobRefs,
                 ChunkedUploadManager& chunkedMgr, MerkleService& merkle, ServiceOptions options)
    : db_(db),
      fileRepo_(db),
      folderRepo_(db),
      eventRepo_(db),
      versionHistory_(options.versionHistory),
      trash_(options.trash),
      access_(db),
      storage_(storage),
      blobRefs_(blobRefs),
      hub_(options.notifier),
      chunkedMgr_(chunkedMgr),
      merkle_(merkle) {
  if (options.userNames) userRepo_.emplace(db);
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
  return CanonicalFilePath(result);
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
          change = CreateFile(q, PathBase(path), path, request.Hash, request.Size, userID, folderID,
                              model::EventCreate);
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
    // The old content of a new version stays while its snapshot refers to it.
    if (!written->Released.empty() && written->Released != request.Hash) {
      blobRefs_.CleanupOrphanedBlob(written->Released);
    }
    Announce(*written, folderID);
    const char* status = written->ConflictCopy ? UploadStatusConflict : UploadStatusExists;
    return UploadInit{{.Status = status, .FileID = written->File.ID}, std::move(written->File)};
  }

  switch (action) {
    case InitAction::ConflictUpload: {
      // The copy's content must come in one request; no chunked state.
      auto free = FreeConflictCopy(fileRepo_, path, folderID, ResolveUserName(userID), Timestamp::Now());
      if (!free) return Fail(free.error());
      return UploadInit{{.Status = UploadStatusConflictUpload,
                         .UploadID = MakeUploadId(kConflictIDPrefix, folderID, free->path)},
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
    auto state = chunkedMgr_.CreateUpload(uploadID, folderID, path, std::string(userID), request.Hash, request.Size,
                                         chunkSize, existing ? existing->Version : 0, false);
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

StoreResult WithoutCompletion(std::expected<CompletedUpload, StoreFailure> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->File);
}

}  // namespace

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, std::string_view userID,
                                            ByteSource& stream) {
  return WithoutStage(StoreFile(path, folderID, userID, stream));
}

Result<model::File> Service::CompleteUpload(std::string_view path, std::string_view folderID, std::string_view userID,
                                            const storage::StagedFile& staged) {
  return WithoutStage(StoreFile(path, folderID, userID, staged));
}

Result<CompletedUpload> Service::CompleteOnBase(std::string_view path, std::string_view folderID,
                                                std::string_view userID,
                                                const std::function<Result<storage::PutResult>()>& put,
                                                UploadBase base) {
  auto outcome = StoreAndRecord(path, folderID, userID, put, WriteMode::Upload, base);
  if (!outcome) return Fail(std::move(outcome.error().Cause));
  return std::move(*outcome);
}

Service::UploadBase Service::SentUploadBase(const UploadID& id, std::string_view userID) {
  const bool asNew =
      id.Kind == kUploadIDPrefix && pendingCreations_.Take(MakeUploadId(id.Kind, id.FolderID, id.Path), userID);
  return asNew ? UploadBase::NewFile : UploadBase::Unknown;
}

Result<CompletedUpload> Service::CompleteSentUpload(const UploadID& id, std::string_view userID, ByteSource& stream) {
  return CompleteOnBase(id.Path, id.FolderID, userID, [&] { return storage_.Put(stream); },
                        SentUploadBase(id, userID));
}

Result<CompletedUpload> Service::CompleteSentUpload(const UploadID& id, std::string_view userID,
                                                    const storage::StagedFile& staged) {
  return CompleteOnBase(id.Path, id.FolderID, userID, [&] { return storage_.PutStaged(staged); },
                        SentUploadBase(id, userID));
}

Result<CompletedUpload> Service::CompleteChunkedUpload(const ChunkedUploadState& upload,
                                                       const storage::StagedFile& staged) {
  return CompleteOnBase(upload.Path, upload.FolderID, upload.UserID, [&] { return storage_.PutStaged(staged); },
                        upload.BaseVersion == 0 && !upload.IsConflict ? UploadBase::NewFile : UploadBase::Unknown);
}

StoreResult Service::StoreFile(std::string_view path, std::string_view folderID, std::string_view userID,
                               ByteSource& stream) {
  return WithoutCompletion(StoreAndRecord(path, folderID, userID, [&] { return storage_.Put(stream); }));
}

StoreResult Service::StoreFile(std::string_view path, std::string_view folderID, std::string_view userID,
                               const storage::StagedFile& staged) {
  return WithoutCompletion(StoreAndRecord(path, folderID, userID, [&] { return storage_.PutStaged(staged); }));
}

Result<model::File> Service::GetFileByPath(std::string_view path, std::string_view folderID) {
  // Stored paths begin with "/": one without it names nothing, as ever;
  // other spellings of a stored path find it.
  return fileRepo_.GetByPath(path.starts_with('/') ? CanonicalFilePath(path) : std::string(path), folderID);
}

StoreResult Service::StoreInline(std::string_view path, std::string_view folderID, std::string_view userID,
                                 std::string_view content) {
  return WithoutCompletion(StoreAndRecord(
      path, folderID, userID,
      [&] {
        StringByteSource source{std::string(content)};
        return storage_.Put(source);
      },
      WriteMode::Inline));
}

Service::StoreOutcome Service::StoreAndRecord(std::string_view rawPath, std::string_view folderID,
                                              std::string_view userID,
                                              const std::function<Result<storage::PutResult>()>& store,
                                              WriteMode mode, UploadBase base) {
  auto failed = [](StoreStage stage, Error error) {
    // Not found is kept for the folder that went: a content that could not
    // be read or put is the server's failure.
    if (stage == StoreStage::Content && error.IsNotFound()) error.kind = ErrorKind::Internal;
    return std::unexpected(StoreFailure{stage, std::move(error)});
  };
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
    path = CanonicalFilePath(rawPath);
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

  // The row as it is under the write lock decides: a save that another
  // one overtook becomes the next version after it, never a lost update.
  StoreStage stage = StoreStage::CreateRow;
  auto written = db_.Write([&](store::Querier& q) -> Result<Written> {
    store::FileRepo files(q);
    auto existing = files.GetByPath(path, folderID);
    if (!existing && !existing.error().IsNotFound()) return Fail(existing.error());
    if (!existing) {
      return CreateFile(q, PathBase(path), path, put->hash, put->size, userID, folderID, model::EventCreate);
    }
    if (mode == WriteMode::Inline && existing->Hash == put->hash) {
      return Written{.File = std::move(*existing), .Changed = false};
    }
    // Begun as a new file, and another creation came first: its content
    // goes beside that file, as any save on an outdated base does.
    if (base == UploadBase::NewFile) {
      return CreateConflictCopy(q, path, folderID, put->hash, put->size, userID);
    }
    stage = StoreStage::UpdateRow;
    return UpdateFile(q, *existing, put->hash, put->size, userID);
  });
  refs.Release();
  if (!written) {
    blobRefs_.CleanupOrphanedBlob(put->hash);  // nothing may be left that no row refers to
    return failed(stage, written.error());
  }
  if (!written->Released.empty() && written->Released != put->hash) blobRefs_.CleanupOrphanedBlob(written->Released);
  Announce(*written, folderID);
  return CompletedUpload{.File = std::move(written->File), .ConflictCopy = written->ConflictCopy};
}

Result<Service::Written> Service::CreateFile(store::Querier& q, std::string_view name, std::string_view path,
                                             std::string_view hash, int64_t size, std::string_view userID,
                                             std::string_view folderID, std::string_view action) {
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
  written.Event = RecordIn(events, written.File, folderID, userID, action);
  written.ConflictCopy = action == model::EventConflict;
  return written;
}

Result<Service::Written> Service::UpdateFile(store::Querier& q, const model::File& file, std::string_view hash,
                                             int64_t size, std::string_view userID) {
  if (versionHistory_) {
    store::FileVersionRepo versions(q);
    if (auto st = versions.Save(file.ID, file.Version, file.Hash, file.Size, userID); !st) {
      return Fail(WrapError(fmt::format("save snapshot of file {} v{}", file.ID, file.Version), st.error()));
    }
  }
  store::FileRepo files(q);
  auto updated = files.Update(file.ID, hash, size);
  if (!updated) return Fail(updated.error());
  Written written{.File = std::move(*updated), .Released = file.Hash};
  store::EventRepo events(q);
  written.Event = RecordIn(events, written.File, file.FolderID, userID, model::EventUpdate);
  return written;
}

Result<Service::Written> Service::CreateConflictCopy(store::Querier& q, std::string_view path,
                                                     std::string_view folderID, std::string_view hash, int64_t size,
                                                     std::string_view userID) {
  store::FileRepo files(q);
  auto free = FreeConflictCopy(files, path, folderID, ResolveUserName(userID), Timestamp::Now());
  if (!free) return Fail(free.error());
  return CreateFile(q, free->name, free->path, hash, size, userID, folderID, model::EventConflict);
}

void Service::Announce(const Written& written, std::string_view folderID) {
  if (!written.Changed) return;
  (void)merkle_.InvalidateFolder(folderID);
  Broadcast(written.Event, folderID);  // none when the event was not kept
}

Status Service::DeleteFile(std::string_view rawPath, std::string_view folderID, std::string_view userID) {
  std::string path = NormalizeFilePathForFolder(rawPath, folderID);
  struct Deleted {
    model::File File;
    std::optional<model::SyncEvent> Event;
    std::vector<std::string> Released;  // contents no row of this file refers to any more
  };
  // The trash entry, the row and the event commit together: a file is
  // never gone without its entry, and a failed deletion changes nothing.
  auto deleted = db_.Write([&](store::Querier& q) -> Result<Deleted> {
    store::FileRepo files(q);
    // Whatever stopped the look-up, the file is not found: that is the
    // answer callers give, and the cause stays in the text.
    auto file = files.GetByPath(path, folderID);
    if (!file) return Fail(NotFoundError("file not found: " + file.error().message));
    Deleted done{.File = std::move(*file)};
    if (trash_) {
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
    } else {
      done.Released.push_back(done.File.Hash);
      if (versionHistory_) {
        store::FileVersionRepo versions(q);
        auto hashes = versions.DeleteByFileID(done.File.ID);
        if (!hashes) return Fail(InternalError("delete file: versions: " + hashes.error().message));
        done.Released.insert(done.Released.end(), hashes->begin(), hashes->end());
      }
    }
    if (auto st = files.Delete(done.File.ID); !st) return Fail(InternalError("delete file: " + st.error().message));
    store::EventRepo events(q);
    model::SyncEvent event{.FileID = std::nullopt,
                           .FolderID = std::string(folderID),
                           .UserID = std::string(userID),
                           .Action = model::EventDelete,
                           .Path = path,
                           .Metadata = ""};
    if (auto stored = events.Create(event)) done.Event = std::move(*stored);
    return done;
  });
  if (!deleted) return Fail(deleted.error());
  for (const std::string& hash : std::set<std::string>(deleted->Released.begin(), deleted->Released.end())) {
    blobRefs_.CleanupOrphanedBlob(hash);
  }
  (void)merkle_.InvalidateFolder(folderID);
  Broadcast(deleted->Event, folderID);
  return {};
}

std::optional<model::SyncEvent> Service::RecordEvent(const model::File& file, std::string_view folderID,
                                                     std::string_view userID, std::string_view action) {
  auto recorded = RecordIn(eventRepo_, file, folderID, userID, action);
  (void)merkle_.InvalidateFolder(folderID);
  return recorded;
}

void Service::RecordEventAndBroadcast(const model::File& file, std::string_view folderID, std::string_view userID,
                                      std::string_view action) {
  Broadcast(RecordEvent(file, folderID, userID, action), folderID);
}

Result<Service::ConflictCopy> Service::FreeConflictCopy(store::FileRepo& files, std::string_view path,
                                                        std::string_view folderID, std::string_view userName,
                                                        const Timestamp& when) {
  const std::string dir = PathDir(path);
  for (int copy = 1; copy <= kMaxConflictCopies; ++copy) {
    std::string name = GenerateConflictName(PathBase(path), userName, when, copy);
    std::string candidate = dir == "/" ? std::string() : dir;
    candidate.append("/").append(name);
    auto taken = files.GetByPath(candidate, folderID);
    if (!taken && !taken.error().IsNotFound()) return Fail(taken.error());
    if (!taken) return ConflictCopy{std::move(name), std::move(candidate)};
  }
  return Fail(InternalError("no free conflict name for " + std::string(path)));
}

void Service::Broadcast(const std::optional<model::SyncEvent>& event, std::string_view folderID) {
  if (event && hub_ != nullptr) hub_->BroadcastFileChange(*event, folderID);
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
