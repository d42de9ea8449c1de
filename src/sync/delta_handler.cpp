#include "sync/delta_handler.h"

#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/utf8.h"
#include "delta/line_diff.h"
#include "delta/signature.h"
#include "delta/strategy.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"
#include "paths/file_paths.h"
#include "sync/delta_json.h"
#include "sync/signature_reply.h"

namespace fernlow::sync {

namespace {

using http::AnyKindAt;
using http::FailureReplies;
using http::StageRule;

http::Response Forbidden() { return http::ErrorJson(403, "forbidden"); }
http::Response TextTooLarge() { return http::ErrorJson(413, "content too large for a text delta"); }

// POST /delta/signature: a content that cannot be opened is not found.
const FailureReplies kSignatureReplies(
    {
        {ErrorKind::Forbidden, 403, "forbidden"},
        AnyKindAt(Stage::Open, 404, "file not found"),
    },
    {ErrorKind::Internal, 500, "failed to compute signatures"});

// POST /delta/text and /delta/text/apply: the old text read whole (the
// only failures of the first), then the diff applied and the result stored.
const FailureReplies kTextDeltaReplies(
    {
        AnyKindAt(Stage::Open, 404, "old file not found"),
        StageRule(Stage::Read, ErrorKind::TooLarge, 413, "content too large for a text delta"),
        AnyKindAt(Stage::Read, 500, "failed to read old file"),
        AnyKindAt(Stage::Apply, 400, "failed to apply diff"),
        // The folder went after the role was checked.
        {ErrorKind::NotFound, 404, "folder not found"},
        AnyKindAt(Stage::CreateRow, 500, "failed to create file metadata"),
        AnyKindAt(Stage::UpdateRow, 500, "failed to update file metadata"),
    },
    {ErrorKind::Internal, 500, "failed to store new content"});

}  // namespace

http::Response DeltaHandler::DeltaSignature(http::Request& req) {
  std::string hash;
  int64_t blockSize = 0;
  JsonFields fields;
  fields.Text("hash", hash).Integer("block_size", blockSize);
  if (auto bad = http::DecodeJsonBody(req, fields, "invalid request")) return std::move(*bad);
  if (hash.empty()) return http::ErrorJson(400, "hash is required");
  // The block buffer is allocated at the size asked for.
  if (blockSize > delta::kMaxBlockSize) return http::ErrorJson(400, "block_size too large");
  auto blob = service_.OpenContent(hash, auth::GetUserID(req));
  if (!blob) return kSignatureReplies.Reply(req, blob.error());
  blockSize = delta::EffectiveBlockSize(blockSize);

  // The usual case: the length is known, and the reply is written block by
  // block as the connection sends it.
  if (std::optional<uint64_t> length = (*blob)->Length()) {
    auto reply = std::make_unique<SignatureJsonSource>(std::move(*blob), static_cast<int64_t>(*length), blockSize);
    return http::StreamReply("application/json", std::move(reply));
  }
  auto signature = delta::ComputeSignatures(**blob, blockSize);
  if (!signature) return kSignatureReplies.Reply(req, signature.error());
  boost::json::value list = nullptr;
  if (!signature->Signatures.empty()) {
    boost::json::array items;
    items.reserve(signature->Signatures.size());
    for (const delta::BlockSignature& s : signature->Signatures)
      items.emplace_back(boost::json::object{{"index", s.Index}, {"weak", s.Weak}, {"strong", s.Strong}});
    list = std::move(items);
  }
  return http::JsonReply(boost::json::object{
      {"block_size", signature->BlockSize}, {"file_size", signature->FileSize}, {"signatures", std::move(list)}});
}

http::Response DeltaHandler::TextDelta(http::Request& req) {
  auto body = req.ReadBody();
  if (!body) {
    if (body.error().IsTooLarge()) return TextTooLarge();
    return http::ErrorJson(400, "failed to read request body");
  }
  std::string hash, oldHash, newContent, content;
  JsonFields fields;
  // The texts exactly as they came, so that bytes which are not UTF-8 can
  // be refused rather than quietly replaced.
  fields.Text("hash", hash).Text("old_hash", oldHash).RawText("new_content", newContent).RawText("content", content);
  if (!fields.DecodeBody(*body)) return http::ErrorJson(400, "invalid request body");
  std::string().swap(*body);  // decoded: the text is all that is kept of it
  if (hash.empty()) hash = std::move(oldHash);
  if (newContent.empty()) newContent = std::move(content);
  if (hash.empty()) return http::ErrorJson(400, "hash is required");
  if (!service_.CanAccessHash(hash, auth::GetUserID(req))) return Forbidden();
  if (newContent.size() > kMaxTextDeltaBytes) return TextTooLarge();
  auto oldText = service_.ReadText(hash, kMaxTextDeltaBytes);
  if (!oldText) return kTextDeltaReplies.Reply(req, oldText.error());
  // Operations carry lines as JSON strings: bytes that are not UTF-8 would
  // come out replaced, and the operations would no longer rebuild the file.
  if (!IsValidUtf8(*oldText) || !IsValidUtf8(newContent))
    return http::ErrorJson(400, "content is not valid UTF-8 text");
  // The operations' lines are views into the two texts, written out as
  // they are: neither text is copied line by line.
  return http::JsonTextReply(TextDiffReplyJson(delta::DiffLines(*oldText, newContent)));
}

http::Response DeltaHandler::TextDeltaApply(http::Request& req) {
  auto body = req.ReadBody();
  if (!body) {
    if (body.error().IsTooLarge()) return http::ErrorJson(413, "request body too large");
    return http::ErrorJson(400, "failed to read request body");
  }
  std::string hash, path, folderID;
  delta::TextDiffOpList ops;  // every line in one buffer
  JsonFields fields;
  fields.Text("hash", hash)
      .Streamed("ops", ops, TextDiffOpListSink, "operations")
      .Text("path", path)
      .Text("folder_id", folderID);
  if (!fields.DecodeBody(*body)) return http::ErrorJson(400, "invalid request body");
  std::string().swap(*body);
  if (hash.empty() || path.empty() || folderID.empty())
    return http::ErrorJson(400, "hash, path, and folder_id are required");
  // The same paths as every other upload, or the file could be reached by
  // no other endpoint.
  if (!paths::ValidateFilePath(path)) return http::ErrorJson(400, "invalid path");
  if (ops.Empty()) return http::ErrorJson(400, "ops are required");
  const model::Actor actor = auth::GetActor(req);
  if (!service_.HasFolderPermission(folderID, actor.UserID, model::Role::Editor)) return Forbidden();
  if (!service_.CanAccessHash(hash, actor.UserID)) return Forbidden();
  auto file = service_.ApplyTextDelta(hash, ops, path, folderID, actor);
  if (!file) return kTextDeltaReplies.Reply(req, file.error());
  return http::JsonReply(boost::json::object{{"file", model::ToJson(*file)}});
}

// Settles whether the file is text, trying the flags, then the media type, then the path's
// extension, and lets the size and that answer pick the strategy.
http::Response DeltaHandler::DeltaStrategy(http::Request& req) {
  std::string hash, contentType, otherContentType, path;
  int64_t size = 0;
  bool isText = false, otherIsText = false;
  JsonFields fields;
  fields.Text("hash", hash)
      .Integer("size", size)
      .Boolean("is_text", isText)
      .Text("content_type", contentType)
      .Text("path", path)
      .Boolean("isText", otherIsText)
      .Text("contentType", otherContentType);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  // True under either spelling is enough, but false settles nothing: with isText false and a media
  // type that is not text, a path with a text extension still makes it text.
  bool text = isText || otherIsText;
  if (contentType.empty()) contentType = std::move(otherContentType);
  if (!text && !contentType.empty()) text = delta::IsTextMediaType(contentType);
  if (!text && !path.empty()) text = delta::HasTextExtension(path);
  return http::JsonReply(boost::json::object{{"strategy", delta::SelectDeltaStrategy(size, text)}});
}

}  // namespace fernlow::sync
