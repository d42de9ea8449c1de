/*
 * Maps a failed content write to a reply: the stage picks the endpoint's text, which a missing
 * folder then overrides.
 */
#include "sync/write_failure_reply.h"

#include "http/reply.h"

namespace fernlow::sync {

http::Response WriteFailureReply(const Error& cause, std::string_view message) {
  if (cause.IsNotFound()) return http::ErrorJson(404, "folder not found");
  return http::FailureReply(cause, 500, message);
}

http::Response WriteFailureReply(const StoreFailure& failure, const StoreFailureTexts& texts) {
  switch (failure.Stage) {
    case StoreStage::CreateRow: return WriteFailureReply(failure.Cause, texts.createRow);
    case StoreStage::UpdateRow: return WriteFailureReply(failure.Cause, texts.updateRow);
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators.
    case StoreStage::Content: break;
  }
  return WriteFailureReply(failure.Cause, texts.content);
}

}  // namespace fernlow::sync
