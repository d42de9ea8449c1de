// The sync service: the rules by which file contents enter a folder. It
// accepts and normalises paths, answers upload requests (nothing to send,
// send it, or a conflict copy), turns finished uploads into file rows or new
// versions of them, deletes files into the trash, writes every change to the
// event log, clears the folder hashes above it and hands it to the notifier.
//
// The order of every use case that changes a file, stated once here:
//  1. the content is stored (the blob put) before any transaction;
//  2. every change to the database, the read of the current row, its
//     version snapshot, the change, its trash entry and its sync event, is
//     one write transaction (Database::Write), so it commits whole or not
//     at all, and of two saves of one path each becomes a version in turn;
//     an event that cannot be stored fails the change, so that no change
//     is missing from the log;
//  3. after the commit, and never failing the request: the folder hashes
//     are cleared, the change is broadcast, blobs no row refers to any
//     more are released and staged chunks are cleaned up;
//  4. a transaction that fails leaves nothing to undo by hand: the blob
//     stored for it goes through the orphan clean-up of storage::BlobRefs
//     (which keeps it while another row refers to it), and an upload's own
//     state (its staged chunks, its init's record) stays for a retry.
//
// Blobs are shared by every row that carries their hash; storage::BlobRefs
// decides when one may go. The service holds removals off from the check
// that content is stored to the write of the row that refers to it.
//
// A use case that changes a file takes its actor (model::Actor): the user
// in whose name the change is made, and the device his request named,
// which only decides whose connections hear of it (not that device's; with
// no device named, none of the user's).
//
// Errors carry the step they stopped at (sync::Stage, through AtStage) where
// an endpoint's reply tells the steps apart; each endpoint turns kind and
// step into its reply with one http::FailureReplies table.
//
// Thread-safety: safe from any thread; the service keeps no state of its
// own but the records of pending creations (thread-safe), and relies on
// the database for atomicity (and on BlobRefs for the blobs).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/content_reader.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "delta/line_diff.h"
#include "hashtree/merkle.h"
#include "model/actor.h"
#include "model/event.h"
#include "model/file.h"
#include "storage/blob_refs.h"
#include "storage/storage_backend.h"
#include "store/access.h"
#include "store/database.h"
#include "store/event_repo.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"
#include "store/folder_repo.h"
#include "store/folder_tombstone_repo.h"
#include "store/role_resolution.h"
#include "store/sqlite.h"
#include "store/trash_repo.h"
#include "store/user_repo.h"
#include "sync/change_notifier.h"
#include "sync/chunked_upload.h"
#include "sync/pending_creations.h"
#include "sync/stage.h"

namespace fernlow::sync {

// ---- upload identifiers ----

inline constexpr char kUploadIDPrefix[] = "upload";
inline constexpr char kConflictIDPrefix[] = "conflict";

struct UploadID {
  std::string Kind;  // "upload" or "conflict"
  std::string FolderID;
  std::string Path;  // may itself hold colons
};
// "<kind>:<folder>:<path>".
std::string MakeUploadId(std::string_view kind, std::string_view folderID, std::string_view path);
// Splits at the first two colons only; nullopt unless there are three parts.
std::optional<UploadID> ParseUploadId(std::string_view uploadID);

// ---- upload initialisation ----

inline constexpr char UploadStatusUpload[] = "upload";
inline constexpr char UploadStatusExists[] = "exists";
inline constexpr char UploadStatusConflict[] = "conflict";
inline constexpr char UploadStatusConflictUpload[] = "conflict_upload";

// What a client sends to begin an upload.
struct UploadInitRequest {
  std::string Path;         // "path": from the folder root, or with the folder's own path in front
  std::string FolderID;     // "folder_id"
  std::string Hash;         // "hash": as the client computed it
  int64_t Size = 0;         // "size": declared, in bytes
  int64_t BaseVersion = 0;  // "base_version": version the client's copy is based on
  int64_t ChunkSize = 0;    // "chunk_size": wished chunk size, 0 = default
};
// Binds the request's JSON keys for decoding.
void BindUploadInitRequest(JsonFields& fields, UploadInitRequest& request);

struct UploadInitResponse {
  std::string Status;  // one of the UploadStatus… texts
  std::string UploadID;
  std::string FileID;
  int64_t ChunkSize = 0;    // only for chunked uploads
  int64_t TotalChunks = 0;  // only for chunked uploads
};
// {"status","upload_id","file_id","chunk_size","total_chunks"}, all but
// "status" left out when empty or zero.
boost::json::object ToJson(const UploadInitResponse& response);

// InitUpload's answer, with the file that now holds the content ("exists",
// "conflict"), if any.
struct UploadInit {
  UploadInitResponse Response;
  std::optional<model::File> File;
};

// ---- the service ----

// The largest text a line diff is taken of or applied to, on either side:
// a line diff holds both texts in memory.
inline constexpr size_t kMaxTextDeltaBytes = 8u << 20;

// What a client asks of the event log (ListEvents).
struct EventQuery {
  std::vector<std::string> FolderIDs;    // folders named one by one
  std::optional<std::string> SubtreeID;  // a folder with everything below it
  std::string SinceID;                   // the cursor: "" from the first event
  std::optional<int64_t> Limit;          // none: every later event
};

// A folder of a tree whose roles are resolved in one walk (see
// HasFolderPermissionInTree).
using TreeFolder = store::RoleResolution::TreeFolder;
// A content already written to a local file, with its hash and size.
using StagedFile = storage::StagedFile;

// A finished upload as written: the file that now holds the content, and
// whether that is a conflict copy beside the file the upload was meant for.
struct CompletedUpload {
  model::File File;
  bool ConflictCopy = false;
};

struct ServiceOptions {
  ChangeNotifier* notifier = nullptr;  // null: broadcasts go nowhere
};

class Service {
 public:
  // Every collaborator must outlive the service.
  Service(store::Database& db, storage::StorageBackend& storage, storage::BlobRefs& blobRefs,
          ChunkedUploadManager& chunkedMgr, hashtree::MerkleService& merkle, ServiceOptions options = {});

  // The path relative to the folder, always beginning with "/": the
  // folder's own path is taken off the front when the path begins with it.
  std::string NormalizeFilePathForFolder(std::string_view path, std::string_view folderID);

  // Answers an upload request. Content counts as present only when the
  // store holds it and the user may already read it; knowing a hash grants
  // nothing, the bytes are then asked for and deduplicated on arrival.
  // A base version other than the file's makes a conflict copy, under the
  // first conflict name not taken in the folder. Errors: Invalid "folder_id
  // is required", Invalid "invalid size <size>" (negative), the path
  // validation's, the store's presence check's, a file row's creation or
  // update (unchanged), "create chunked upload: <cause>".
  Result<UploadInit> InitUpload(const model::Actor& actor, const UploadInitRequest& request);

  // Stores the whole content and makes it the file at the path: a new file, or
  // the next version of the existing one (whatever the base version: that was
  // InitUpload's question). The path is the one InitUpload put into the upload
  // ID (or the chunked upload's state): already normalised, so it is not
  // normalised again, only given a leading "/" if it lacks one. Errors, each at
  // its Stage: at Content, Invalid "folder_id is required", the path
  // validation's, "store file: <cause>" (never NotFound); at CreateRow,
  // NotFound "folder not found: <folder id>" when the folder went meanwhile, or
  // the new row's failure (unchanged); at UpdateRow, the next version's
  // (unchanged).
  Result<model::File> CompleteUpload(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                     ByteSource& stream);
  // The same, for content already written to a local file whose hash and
  // size were computed on the way (a spilled upload part, an assembled
  // chunked upload): the store takes the file over (PutStaged) without a
  // second pass over the bytes. The file stays the caller's.
  Result<model::File> CompleteUpload(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                     const storage::StagedFile& staged);

  // Completes an upload whose whole content came in one request under its
  // upload ID (the path inside is already normalised). When this init
  // asked the user for a new file and another creation of the path came
  // first, the content becomes a conflict copy beside that file; a failed
  // completion keeps that record for the retry. Errors as CompleteUpload.
  Result<CompletedUpload> CompleteSentUpload(const UploadID& id, const model::Actor& actor, ByteSource& stream);
  Result<CompletedUpload> CompleteSentUpload(const UploadID& id, const model::Actor& actor,
                                             const storage::StagedFile& staged);

  // Completes a chunked upload from its assembled content. An upload begun
  // for a path that had no file (its base version is 0) and that finds a
  // file there now lost a race with another creation: its content becomes
  // a conflict copy beside that file instead of replacing it. The file is
  // written in the name of the upload's user; `deviceID` is the device the
  // completing request named. Errors as CompleteUpload.
  Result<CompletedUpload> CompleteChunkedUpload(const ChunkedUploadState& upload, const storage::StagedFile& staged,
                                                std::string_view deviceID);

  // Makes small content, sent whole with the request, the file at the
  // path (normalised for the folder): a new path creates the file; a file
  // that already holds this content is returned as it is (no version, no
  // event); other content snapshots the file and makes its next version.
  // The caller has checked the path and the role. Errors, each at its
  // Stage and reading as a batch item shows it: "store content: <cause>"
  // (Content), "create file: <cause>" (CreateRow), "update file: <cause>"
  // (UpdateRow).
  Result<model::File> StoreInline(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                  std::string_view content);

  // The file at the path of the folder (a rooted path in any spelling of
  // its stored form; one that lacks the leading "/" names nothing); not
  // found when absent.
  Result<model::File> GetFileByPath(std::string_view path, std::string_view folderID);

  // Applies the line operations to the stored text `oldHash` and stores the
  // result as the file at the path (normalised for the folder), as
  // CompleteUpload does. The caller has checked the role on the folder and
  // on the old content. Errors: those of ReadText, Invalid at Apply when the
  // operations do not fit the text, then those of CompleteUpload.
  Result<model::File> ApplyTextDelta(std::string_view oldHash, const delta::TextDiffOpList& ops, std::string_view path,
                                     std::string_view folderID, const model::Actor& actor);

  // ---- stored contents ----

  // The content `hash` for the user to read. Errors: Forbidden "forbidden"
  // when no file the user may read carries it; any failure to open it at
  // Open (the store's, NotFound for a blob that is not there).
  Result<std::unique_ptr<ByteSource>> OpenContent(std::string_view hash, std::string_view userID);
  // The same for a download, which reads only as much as its reply needs
  // (the length, a range, or all of it). Errors: Forbidden "forbidden" as
  // above; each read's failure, later, as "open content <hash>: <cause>" at
  // Open (NotFound for a blob that is not there).
  Result<std::unique_ptr<ContentReader>> ContentToDownload(std::string_view hash, std::string_view userID);
  // The content `hash` read whole, at most `limit` bytes; no role is asked
  // for. Errors: the store's at Open; TooLarge past the limit, or the read's
  // failure, at Read.
  Result<std::string> ReadText(std::string_view hash, size_t limit);
  // Whether each content is stored, in the order asked.
  std::vector<Result<bool>> ContentsStored(std::span<const std::string> hashes);

  // The events after `query.SinceID` ("" from the first), oldest first, of
  // every folder asked for on which the user holds role viewer (the others
  // are dropped): those named, and the subtree's root with every folder
  // below it, the deleted ones included (their tombstones stand for them in
  // the role walk, which resolves the whole tree at once). At most
  // `query.Limit` events, and whether more follow; none, without reading
  // the log, when no folder is left. Errors: the event log's, the
  // subtree's read.
  Result<store::EventPage> ListEvents(std::string_view userID, const EventQuery& query);

  // Deletes the file at the path into the trash, in one transaction with
  // its entry: the versions stay with the entry until it is purged.
  // Errors: NotFound "file not found: <cause>" whenever the file cannot be
  // looked up (a failed look-up included) or its folder is being deleted,
  // and only then; "delete file: <cause>" (the trash entry's failure
  // included). A failed deletion changes nothing.
  Status DeleteFile(std::string_view path, std::string_view folderID, const model::Actor& actor);
  // DeleteFile of the file with this ID, which must lie in that folder (the
  // one whose role the caller checked): the same deletion, its errors and
  // its trash entry, the file found by its ID instead of its path.
  Status DeleteFileByID(std::string_view fileID, std::string_view folderID, const model::Actor& actor);
  // The file row of that ID; NotFound when absent.
  Result<model::File> GetFile(std::string_view id);

  // Logs a change already committed (metadata "") and clears the folder's
  // hash and its ancestors'; a failed log entry gives nullopt. The use
  // cases above log their changes in their own transactions instead.
  std::optional<model::SyncEvent> RecordEvent(const model::File& file, std::string_view folderID,
                                              std::string_view userID, model::EventAction action);
  // RecordEvent, then the broadcast of the stored event (none when it
  // failed). For handlers that create or update files themselves.
  void RecordEventAndBroadcast(const model::File& file, std::string_view folderID, const model::Actor& actor,
                               model::EventAction action);
  // The name shown in conflict copies: name, else e-mail, else the first
  // 8 characters of the id.
  std::string ResolveUserName(std::string_view userID);

  // The access module's checks.
  bool HasFolderPermission(std::string_view folderID, std::string_view userID, model::Role required) {
    return access_.HasFolderPermission(folderID, userID, required);
  }
  std::vector<bool> HasFolderPermissionInTree(std::string_view userID, std::span<const TreeFolder> folders,
                                              model::Role required) {
    return access_.HasFolderPermissionInTree(userID, folders, required);
  }
  bool CanAccessHash(std::string_view hash, std::string_view userID) { return access_.CanAccessHash(hash, userID); }

 private:
  // The deletion of DeleteFile and DeleteFileByID, for the file `lookUp`
  // finds in the folder on the deletion's own transaction.
  Status DeleteFound(std::string_view folderID, const model::Actor& actor,
                     const std::function<Result<model::File>(store::FileRepo&)>& lookUp);

  // How content becomes the file at a path. Upload: the path comes from
  // an upload ID, already normalised, and the file always gets a next
  // version. Inline: the path is as the client sent it, and a file that
  // already holds the content stays as it is; the content is small and
  // still in memory, so `store` may be called a second time.
  enum class WriteMode { Upload, Inline };
  // What the upload was begun against: unknown (nothing is remembered of
  // its init), or no file at the path.
  enum class UploadBase { Unknown, NewFile };
  // CompleteSentUpload with `put` storing the content.
  Result<CompletedUpload> CompleteSent(const UploadID& id, const model::Actor& actor,
                                       const std::function<Result<storage::PutResult>()>& put);
  // The one set of rules of every completion and StoreInline; `store` puts
  // the content.
  Result<CompletedUpload> StoreAndRecord(std::string_view path, std::string_view folderID, const model::Actor& actor,
                                         const std::function<Result<storage::PutResult>()>& store,
                                         WriteMode mode = WriteMode::Upload, UploadBase base = UploadBase::Unknown);

  // A row change as committed, and what follows it: the event to broadcast.
  // A change releases no content: an update's old one stays with the
  // version snapshot the same transaction saves.
  struct Written {
    model::File File;
    std::optional<model::SyncEvent> Event;
    bool ConflictCopy = false;
    bool Changed = true;  // false: the file already held the content
  };
  // Inside a write transaction on `q`: a new file row and its event.
  Result<Written> CreateFile(store::Querier& q, std::string_view name, std::string_view path, std::string_view hash,
                             int64_t size, std::string_view userID, std::string_view folderID,
                             model::EventAction action);
  // Inside a write transaction on `q`: the file's current content saved as
  // a version, the row moved to the next version with the new content, and
  // its event. A snapshot that cannot be written fails the change: the
  // content it would replace would be lost.
  Result<Written> UpdateFile(store::Querier& q, const model::File& file, std::string_view hash, int64_t size,
                             std::string_view userID);
  // Inside a write transaction on `q`: a conflict copy of `path` holding
  // the content, under the first free conflict name.
  Result<Written> CreateConflictCopy(store::Querier& q, std::string_view path, std::string_view folderID,
                                     std::string_view hash, int64_t size, std::string_view userID);
  // After the commit: the folder hashes above the change are cleared and
  // the event goes out, to all but the actor's own connections.
  void Announce(const Written& written, std::string_view folderID, const model::Actor& actor);
  void Broadcast(const std::optional<model::SyncEvent>& event, std::string_view folderID, const model::Actor& actor);
  struct ConflictCopy {
    std::string name, path;
  };
  // The first conflict copy of `path` whose path no file of the folder has
  // yet. Errors: the look-up's, "no free conflict name for <path>".
  Result<ConflictCopy> FreeConflictCopy(store::FileRepo& files, std::string_view path, std::string_view folderID,
                                        std::string_view userName, const Timestamp& when);
  store::Database& db_;
  PendingCreations pendingCreations_;
  store::FileRepo fileRepo_;
  store::FolderRepo folderRepo_;
  store::EventRepo eventRepo_;
  store::UserRepo userRepo_;
  store::Access access_;
  storage::StorageBackend& storage_;
  storage::BlobRefs& blobRefs_;
  ChangeNotifier* hub_;
  ChunkedUploadManager& chunkedMgr_;
  hashtree::MerkleService& merkle_;
};

}  // namespace fernlow::sync
