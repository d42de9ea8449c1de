// UploadCompletion: the use cases of a chunked upload once its chunks come
// in: whether a chunk may still go in, what follows a chunk (the progress,
// or the completion when it was the last), the completion asked for on its
// own, and the progress.
//
// Completing takes the upload for exactly one caller (the chunk manager's
// TryTakeForCompletion), checks the role again, assembles the chunks,
// checks that they make the content declared at init and stores it through
// the sync Service, whose rule orders the work around its one write
// transaction. After the commit the upload's staging is cleaned up; after a
// failure the upload is released, as it was, for a retry.
//
// Thread-safety: safe from any thread; holds references to thread-safe
// collaborators only.
#pragma once

#include <string_view>
#include <variant>

#include "base/result.h"
#include "model/actor.h"
#include "sync/chunked_upload.h"
#include "sync/service.h"

namespace fernlow::sync {

// What follows a chunk: the completed upload, when this request completed
// it, else the upload's progress.
using ChunkOutcome = std::variant<ChunkedUploadState, CompletedUpload>;

class UploadCompletion {
 public:
  // Both must outlive the object.
  UploadCompletion(Service& service, ChunkedUploadManager& chunks) : service_(service), chunks_(chunks) {}

  // Refuses a chunk of an upload the caller began but whose folder he may
  // no longer edit, and discards that upload. Unknown uploads and other
  // users' are the chunk manager's to refuse. Errors: Forbidden.
  Status MayStillWrite(std::string_view uploadID, std::string_view userID);

  // After a chunk of the actor's went in: the completion when the upload is
  // complete and this request takes it, else the progress (chunks missing, or
  // another request completes it). Errors: Forbidden when the upload is another
  // user's; NotFound "upload not found: <upload id>" at Progress when it went
  // meanwhile; those of a completion.
  Result<ChunkOutcome> AfterChunk(std::string_view uploadID, const model::Actor& actor);

  // Completes the actor's upload whose chunks are all in. Errors: Forbidden
  // when it is another user's; at Take, NotFound or Conflict when it is
  // not there, not complete or being completed; those of a completion.
  Result<CompletedUpload> Complete(std::string_view uploadID, const model::Actor& actor);

  // The user's upload as it stands. Errors: NotFound "upload not found:
  // <upload id>" at Progress, Forbidden when it is another user's.
  Result<ChunkedUploadState> Progress(std::string_view uploadID, std::string_view userID);

 private:
  // Completes the upload taken for completion. Errors: Forbidden when the
  // user may no longer edit the folder (the upload is discarded); at
  // Assembly, the assembly's; at Match, Conflict "content does not match
  // the declared hash" (the upload is discarded); those of
  // Service::CompleteChunkedUpload, which announces it as made from
  // `deviceID`.
  Result<CompletedUpload> Finish(const ChunkedUploadState& taken, std::string_view deviceID);

  Service& service_;
  ChunkedUploadManager& chunks_;
};

}  // namespace fernlow::sync
