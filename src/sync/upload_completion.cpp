#include "sync/upload_completion.h"

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "model/role.h"

namespace fernlow::sync {

Status UploadCompletion::MayStillWrite(std::string_view uploadID, std::string_view userID) {
  auto state = chunks_.GetStatus(uploadID);
  if (!state || state->UserID != userID) return {};
  if (service_.HasFolderPermission(state->FolderID, userID, model::Role::Editor)) return {};
  chunks_.Cleanup(uploadID, state->Generation);
  return Fail(ForbiddenError("forbidden"));
}

Result<ChunkOutcome> UploadCompletion::AfterChunk(std::string_view uploadID, const model::Actor& actor) {
  auto taken = chunks_.TryTakeForCompletion(uploadID, actor.UserID);
  if (taken) {
    auto completed = Finish(*taken, actor.DeviceID);
    if (!completed) return Fail(std::move(completed.error()));
    return ChunkOutcome(std::move(*completed));
  }
  if (taken.error().IsForbidden()) return Fail(std::move(taken.error()));
  auto progress = Progress(uploadID, actor.UserID);
  if (!progress) return Fail(std::move(progress.error()));
  return ChunkOutcome(std::move(*progress));
}

Result<CompletedUpload> UploadCompletion::Complete(std::string_view uploadID, const model::Actor& actor) {
  auto taken = chunks_.TryTakeForCompletion(uploadID, actor.UserID);
  if (!taken) {
    if (taken.error().IsForbidden()) return Fail(std::move(taken.error()));
    return Fail(AtStage(Stage::Take, std::move(taken.error())));
  }
  return Finish(*taken, actor.DeviceID);
}

Result<ChunkedUploadState> UploadCompletion::Progress(std::string_view uploadID, std::string_view userID) {
  auto state = chunks_.GetStatus(uploadID);
  if (!state) return Fail(AtStage(Stage::Progress, NotFoundError("upload not found: " + std::string(uploadID))));
  if (state->UserID != userID) return Fail(ForbiddenError("forbidden"));
  return std::move(*state);
}

Result<CompletedUpload> UploadCompletion::Finish(const ChunkedUploadState& taken, std::string_view deviceID) {
  const std::string& uploadID = taken.UploadID;
  // The role is checked again at the moment the content would land: an
  // editor whose role went meanwhile writes nothing, and his upload goes.
  if (!service_.HasFolderPermission(taken.FolderID, taken.UserID, model::Role::Editor)) {
    chunks_.Cleanup(uploadID, taken.Generation);
    return Fail(ForbiddenError("forbidden"));
  }
  auto assembled = chunks_.Assemble(uploadID, taken.Generation);
  if (!assembled) {
    chunks_.ReleaseCompletion(uploadID, taken.Generation);
    return Fail(AtStage(Stage::Assembly, std::move(assembled.error())));
  }
  // Chunks of two uploads of one ID can meet (a device still sending to an
  // upload that another device began again): what they make together is
  // content nobody had, and is never stored. Store hashes are lower case;
  // a client's upper-case hex names the same content.
  if ((*assembled)->Hash() != ToLowerUnicode(taken.DeclaredHash)) {
    Logf("upload {}: assembled content {} does not match the declared hash {}", uploadID, (*assembled)->Hash(),
         taken.DeclaredHash);
    assembled->reset();
    chunks_.Cleanup(uploadID, taken.Generation);
    return Fail(AtStage(Stage::Match, ConflictError("content does not match the declared hash")));
  }
  auto completed = service_.CompleteChunkedUpload(taken, (*assembled)->Staged(), deviceID);
  assembled->reset();
  if (!completed) {
    // Nothing was committed: the upload stays, as it was, for a retry.
    chunks_.ReleaseCompletion(uploadID, taken.Generation);
    return completed;
  }
  chunks_.Cleanup(uploadID, taken.Generation);
  return completed;
}

}  // namespace fernlow::sync
